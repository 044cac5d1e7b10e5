/*
 * Maps SourceMetadata onto tbl_source_metadata: each row links a source to one key and one value
 * by identifier, with "metadataId" as the primary key published as JSON "id".
 */
#include "models/types/source_metadata.hpp"

namespace models::types {

const storage::Table<types::SourceMetadata>& types::SourceMetadata::Schema() {
  static const storage::Table<types::SourceMetadata> table(std::string(TableName()), {
      {"metadataId", &types::SourceMetadata::ID, storage::kPrimaryKey, "id"},
      {"author", &types::SourceMetadata::Author, 0},
      {"keyId", &types::SourceMetadata::KeyID, 0},
      {"sourceId", &types::SourceMetadata::SourceID, 0},
      {"valueId", &types::SourceMetadata::ValueID, 0},
      {"timestamp", &types::SourceMetadata::Timestamp, 0},
  });
  return table;
}

}  // namespace models::types
