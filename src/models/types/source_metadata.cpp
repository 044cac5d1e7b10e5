#include <boost/json/value.hpp>

#include "models/types/source_metadata.hpp"
#include "storage/record_json.hpp"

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

void types::SourceMetadata::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  storage::WriteJSONFields(w, *this);
  w.EndObject();
}

storage::Result<types::SourceMetadata> types::SourceMetadata::FromJSON(const boost::json::value& v) {
  types::SourceMetadata out{};
  if (auto err = storage::ReadJSONFields(v, out)) return *err;
  return out;
}

}  // namespace models::types
