/*
 * Maps SourceMetadataValue onto tbl_source_metadata_value: "valueId" is the primary key published
 * as JSON "id", and "keyId" names the key the value belongs to.
 */
#include "models/types/source_metadata_value.hpp"

namespace models::types {

const storage::Table<types::SourceMetadataValue>& types::SourceMetadataValue::Schema() {
  static const storage::Table<types::SourceMetadataValue> table(std::string(TableName()), {
      {"valueId", &types::SourceMetadataValue::ID, storage::kPrimaryKey, "id"},
      {"keyId", &types::SourceMetadataValue::KeyID, 0},
      {"value", &types::SourceMetadataValue::Value, 0},
  });
  return table;
}

}  // namespace models::types
