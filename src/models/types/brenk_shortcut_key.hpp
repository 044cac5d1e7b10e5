#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/types/record.hpp"

namespace models::types {

// A shortcut key bound to a brenk, looked up by its text (no identifier).
struct BrenkShortcutKey {
  std::string ShortcutKey;
  std::int64_t BrenkID = 0;

  static std::string_view TableName() { return "tbl_brenk_shortcut_key"; }
  TOLVANE_RECORD_METHODS(BrenkShortcutKey)
};

}  // namespace models::types
