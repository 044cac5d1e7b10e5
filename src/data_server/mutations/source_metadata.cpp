/*
 * Registers write-guarded create-or-update and remove fields for source metadata rows. Each row
 * holds a source id, a key id and a value id together with its author.
 */
#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/source_metadata.hpp"

namespace data_server::mutations {

void MutationHelper::initSourceMetadataMutations() {
  using models::types::SourceMetadata;
  using namespace detail;
  AddWriteField({.name = "sourceMetadataCreateOrUpdate",
                 .type = models::types::SourceMetadataType,
                 .args = {Arg("id", IntNN()), Arg("author", StringNN()), Arg("keyId", IntNN()),
                          Arg("sourceId", IntNN()), Arg("valueId", IntNN())},
                 .description = "Create or update a sourceMetadata",
                 .resolve = CreateOrUpdateResolver<SourceMetadata>([](const graphql::Args& a) {
                   SourceMetadata r;
                   // Every id falls back to 0, and the author to empty, when its argument yields
                   // no value.
                   r.ID = IntArg(a, "id").value_or(0);
                   r.Author = StringArg(a, "author").value_or("");
                   r.KeyID = IntArg(a, "keyId").value_or(0);
                   r.SourceID = IntArg(a, "sourceId").value_or(0);
                   r.ValueID = IntArg(a, "valueId").value_or(0);
                   // The write time is stamped here on each call, because the field has no
                   // timestamp argument.
                   r.Timestamp = WriteTime();
                   return r;
                 })});
  // Only id is required; keyId, sourceId, valueId and author are optional here.
  AddWriteField({.name = "sourceMetadataRemove",
                 .type = models::types::SourceMetadataType,
                 .args = {Arg("id", IntNN()), Arg("author", graphql::String()), Arg("keyId", graphql::Int()),
                          Arg("sourceId", graphql::Int()), Arg("valueId", graphql::Int())},
                 .description = "Remove a sourceMetadata",
                 .resolve = RemoveResolver<SourceMetadata>()});
}

}  // namespace data_server::mutations
