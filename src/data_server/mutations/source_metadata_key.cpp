/*
 * Registers write-guarded create-or-update and remove fields for source metadata keys, which carry
 * two boolean settings beside the key text.
 */
#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/source_metadata_key.hpp"

namespace data_server::mutations {

void MutationHelper::initSourceMetadataKeyMutations() {
  using models::types::SourceMetadataKey;
  using namespace detail;
  AddWriteField({.name = "sourceMetadataKeyCreateOrUpdate",
                 .type = models::types::SourceMetadataKeyType,
                 .args = {Arg("id", IntNN()), Arg("key", StringNN()), Arg("multipleChoice", BooleanNN()),
                          Arg("sortValuesAlphabetically", BooleanNN())},
                 .description = "Create or update a sourceMetadataKey",
                 .resolve = CreateOrUpdateResolver<SourceMetadataKey>([](const graphql::Args& a) {
                       SourceMetadataKey r;
                       // The id falls back to 0 and the key to the empty text.
                       r.ID = IntArg(a, "id").value_or(0);
                       r.Key = StringArg(a, "key").value_or("");
                       // The two flags are assigned straight from BoolArg, without the fallback
                       // that the id and the key get.
                       r.MultipleChoice = BoolArg(a, "multipleChoice");
                       r.SortValuesAlphabetically = BoolArg(a, "sortValuesAlphabetically");
                       return r;
                     },
                     {.printFailure = true})});
  // Remove declares all four arguments, but only id is non-null.
  AddWriteField({.name = "sourceMetadataKeyRemove",
                 .type = models::types::SourceMetadataKeyType,
                 .args = {Arg("id", IntNN()), Arg("key", graphql::String()), Arg("multipleChoice", graphql::Boolean()),
                          Arg("sortValuesAlphabetically", graphql::Boolean())},
                 .description = "Remove a sourceMetadataKey",
                 .resolve = RemoveResolver<SourceMetadataKey>()});
}

}  // namespace data_server::mutations
