/*
 * Registers write-guarded create-or-update and remove fields for the values a metadata key offers;
 * each value carries its key's id.
 */
#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/source_metadata_value.hpp"

namespace data_server::mutations {

void MutationHelper::initSourceMetadataValueMutations() {
  using models::types::SourceMetadataValue;
  using namespace detail;
  // Unlike the metadata key family, this field passes no option struct to the resolver builder.
  AddWriteField({.name = "sourceMetadataValueCreateOrUpdate",
                 .type = models::types::SourceMetadataValueType,
                 .args = {Arg("id", IntNN()), Arg("keyId", IntNN()), Arg("value", StringNN())},
                 .description = "Create or update a sourceMetadataValue",
                 .resolve = CreateOrUpdateResolver<SourceMetadataValue>([](const graphql::Args& a) {
                   SourceMetadataValue r;
                   // Both ids fall back to 0, and the value text to empty, when an argument yields
                   // no value.
                   r.ID = IntArg(a, "id").value_or(0);
                   r.KeyID = IntArg(a, "keyId").value_or(0);
                   r.Value = StringArg(a, "value").value_or("");
                   return r;
                 })});
  // Remove requires only id; keyId and value are optional.
  AddWriteField({.name = "sourceMetadataValueRemove",
                 .type = models::types::SourceMetadataValueType,
                 .args = {Arg("id", IntNN()), Arg("keyId", graphql::Int()), Arg("value", graphql::String())},
                 .description = "Remove a sourceMetadataValue",
                 .resolve = RemoveResolver<SourceMetadataValue>()});
}

}  // namespace data_server::mutations
