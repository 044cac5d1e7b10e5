#include <boost/json/value.hpp>

#include "models/types/source_metadata_value.hpp"
#include "storage/record_json.hpp"

namespace models::types {

const storage::Table<types::SourceMetadataValue>& types::SourceMetadataValue::Schema() {
  static const storage::Table<types::SourceMetadataValue> table(std::string(TableName()), {
      {"valueId", &types::SourceMetadataValue::ID, storage::kPrimaryKey, "id"},
      {"keyId", &types::SourceMetadataValue::KeyID, 0},
      {"value", &types::SourceMetadataValue::Value, 0},
  });
  return table;
}

void types::SourceMetadataValue::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  storage::WriteJSONFields(w, *this);
  w.EndObject();
}

storage::Result<types::SourceMetadataValue> types::SourceMetadataValue::FromJSON(const boost::json::value& v) {
  types::SourceMetadataValue out{};
  if (auto err = storage::ReadJSONFields(v, out)) return *err;
  return out;
}

}  // namespace models::types
