#pragma once
#include <string>
#include <string_view>

#include "models/types/record.hpp"

namespace models::types {

// One project setting, looked up by its key text (no identifier; the key is neither unique nor indexed).
struct Preference {
  std::string Key;
  std::string Value;

  static std::string_view TableName() { return "tbl_preference"; }
  TOLVANE_RECORD_METHODS(Preference)
};

}  // namespace models::types
