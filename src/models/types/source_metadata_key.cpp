/*
 * Maps SourceMetadataKey onto its table and adds the unstored overview list to its JSON form, both
 * when writing and when reading.
 */
#include <boost/json/value.hpp>

#include "models/types/source_metadata_key.hpp"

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

void SourceMetadataKey::WriteExtraJSON(json::Writer& w) const {
  if (MetadataOverview.empty()) return;
  w.Key("metadata_overview");
  w.BeginArray();
  for (const SourceMetadataOverview& o : MetadataOverview) o.WriteJSON(w);
  w.EndArray();
}

storage::Result<void> SourceMetadataKey::ReadExtraJSON(const boost::json::object& obj) {
  auto it = obj.find("metadata_overview");
  // A missing or null key leaves the list as it is and succeeds.
  if (it == obj.end() || it->value().is_null()) return {};
  const auto* arr = it->value().if_array();
  if (!arr) return storage::Error("field \"metadata_overview\": expected an array");
  // Items are appended to whatever the list already holds; the first item that fails its strict
  // reading returns its error, keeping the items read before it.
  for (const auto& item : *arr) {
    auto o = SourceMetadataOverview::FromJSON(item);
    if (!o) return o.error();
    MetadataOverview.push_back(std::move(*o));
  }
  return {};
}

}  // namespace models::types
