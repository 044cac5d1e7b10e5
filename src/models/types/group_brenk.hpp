#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/types/record.hpp"

namespace models::types {

// One brenk's membership in a group.
struct GroupBrenk {
  std::int64_t ID = 0;
  std::int64_t Group = 0;
  std::int64_t BrenkID = 0;

  static std::string_view TableName() { return "tbl_level_brenk"; }
  TOLVANE_RECORD_METHODS(GroupBrenk)
};

}  // namespace models::types
