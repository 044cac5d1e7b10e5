#include <boost/json/value.hpp>

#include "models/types/source_metadata_key.hpp"
#include "storage/record_json.hpp"

namespace models::types {

const storage::Table<types::SourceMetadataKey>& types::SourceMetadataKey::Schema() {
  static const storage::Table<types::SourceMetadataKey> table(std::string(TableName()), {
      {"keyId", &types::SourceMetadataKey::ID, storage::kPrimaryKey, "id"},
      {"key", &types::SourceMetadataKey::Key, 0},
      {"multipleChoice", &types::SourceMetadataKey::MultipleChoice, 0},
      {"sortValuesAlphabetically", &types::SourceMetadataKey::SortValuesAlphabetically, 0},
  });
  return table;
}

void types::SourceMetadataKey::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  storage::WriteJSONFields(w, *this);
  if (!MetadataOverview.empty()) {
    w.Key("metadata_overview");
    w.BeginArray();
    for (const SourceMetadataOverview& o : MetadataOverview) o.WriteJSON(w);
    w.EndArray();
  }
  w.EndObject();
}

storage::Result<types::SourceMetadataKey> types::SourceMetadataKey::FromJSON(const boost::json::value& v) {
  types::SourceMetadataKey out{};
  if (auto err = storage::ReadJSONFields(v, out)) return *err;
  if (const auto* obj = v.if_object()) {
    if (auto it = obj->find("metadata_overview"); it != obj->end() && !it->value().is_null()) {
      const auto* arr = it->value().if_array();
      if (!arr) return storage::Error("field \"metadata_overview\": expected an array");
      for (const auto& item : *arr) {
        auto o = SourceMetadataOverview::FromJSON(item);
        if (!o) return o.error();
        out.MetadataOverview.push_back(std::move(*o));
      }
    }
  }
  return out;
}

}  // namespace models::types
