/*
 * Maps a shortcut key to tbl_brenk_shortcut_key; neither column is marked as primary key, so the
 * record has no identifier column.
 */
#include "models/types/brenk_shortcut_key.hpp"

namespace models::types {

const storage::Table<types::BrenkShortcutKey>& types::BrenkShortcutKey::Schema() {
  static const storage::Table<types::BrenkShortcutKey> table(std::string(TableName()), {
      {"shortcutKey", &types::BrenkShortcutKey::ShortcutKey, 0},
      {"brenkId", &types::BrenkShortcutKey::BrenkID, 0},
  });
  return table;
}

}  // namespace models::types
