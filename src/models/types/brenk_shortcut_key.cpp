#include <boost/json/value.hpp>

#include "models/types/brenk_shortcut_key.hpp"
#include "storage/record_json.hpp"

namespace models::types {

const storage::Table<types::BrenkShortcutKey>& types::BrenkShortcutKey::Schema() {
  static const storage::Table<types::BrenkShortcutKey> table(std::string(TableName()), {
      {"shortcutKey", &types::BrenkShortcutKey::ShortcutKey, 0},
      {"brenkId", &types::BrenkShortcutKey::BrenkID, 0},
  });
  return table;
}

void types::BrenkShortcutKey::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  storage::WriteJSONFields(w, *this);
  w.EndObject();
}

storage::Result<types::BrenkShortcutKey> types::BrenkShortcutKey::FromJSON(const boost::json::value& v) {
  types::BrenkShortcutKey out{};
  if (auto err = storage::ReadJSONFields(v, out)) return *err;
  return out;
}

}  // namespace models::types
