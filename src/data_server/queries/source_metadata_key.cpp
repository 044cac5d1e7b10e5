/*
 * Adds the source metadata key fields: a max/next identifier field, a lookup by id and an
 * unfiltered list of all keys. All three come from the shared builders and read the open project
 * when they resolve.
 */
#include "data_server/queries/common.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/source_metadata_key.hpp"

namespace data_server::queries {

void QueryHelper::initSourceMetadataKeyQueries() {
  using models::types::SourceMetadataKey;
  detail::AddMaxId(*queryType, "sourceMetadataKeyMaxId", "Get max or next sourceMetadataKeyID",
                   models::IDKind::kSourceMetadataKey);
  detail::AddById<SourceMetadataKey>(*queryType, "sourceMetadataKeyQueryById", "Get sourceMetadataKey by id",
                                     models::types::SourceMetadataKeyType);
  detail::AddList<SourceMetadataKey>(*queryType, "sourceMetadataKeyQueryList",
                                     "Get a list of all sourceMetadataKeys", models::types::SourceMetadataKeyType);
}

}  // namespace data_server::queries
