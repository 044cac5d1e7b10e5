/*
 * Declares Group, a record of tbl_level whose schema and JSON members come from
 * TOLVANE_RECORD_METHODS.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/types/record.hpp"

namespace models::types {

// A group of brenks.
struct Group {
  std::int64_t ID = 0;
  std::string Description;

  static std::string_view TableName() { return "tbl_level"; }
  TOLVANE_RECORD_METHODS(Group)
};

}  // namespace models::types
