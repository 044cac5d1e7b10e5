/*
 * Adds the source metadata value fields: a max/next identifier field, a lookup by id, and a list
 * filtered by id, keyId and value. The list builds its pattern with ValuePattern, which copies
 * each argument that is present and of the right kind into the record.
 */
#include "data_server/queries/common.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/source_metadata_value.hpp"

namespace data_server::queries {

namespace {

// Each filter is taken on its own; zero or empty ones add no condition.
void ValuePattern(const graphql::Args& args, models::types::SourceMetadataValue& rec) {
  // An argument that is missing, null or of another kind leaves that field as AddList created the
  // record.
  if (auto id = detail::IntArg(args, "id")) rec.ID = *id;
  if (auto keyId = detail::IntArg(args, "keyId")) rec.KeyID = *keyId;
  if (auto value = detail::StringArg(args, "value")) rec.Value = *value;
}

}  // namespace

void QueryHelper::initSourceMetadataValueQueries() {
  using models::types::SourceMetadataValue;
  detail::AddMaxId(*queryType, "sourceMetadataValueMaxId", "Get max or next sourceMetadataValueID",
                   models::IDKind::kSourceMetadataValue);
  detail::AddById<SourceMetadataValue>(*queryType, "sourceMetadataValueQueryById",
                                       "Get sourceMetadataValue by id", models::types::SourceMetadataValueType);
  // The three declared arguments are exactly the names ValuePattern reads; any name added here
  // needs a matching line there.
  detail::AddList<SourceMetadataValue>(
      *queryType, "sourceMetadataValueQueryList", "Get a list of all sourceMetadataValues",
      models::types::SourceMetadataValueType,
      {{.name = "id", .type = graphql::Int()},
       {.name = "keyId", .type = graphql::Int()},
       {.name = "value", .type = graphql::String()}},
      &ValuePattern);
}

}  // namespace data_server::queries
