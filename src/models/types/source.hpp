#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/time.hpp"
#include "models/types/record.hpp"

namespace models::types {

// A document of the project (its text is not part of this record).
struct Source {
  std::int64_t ID = 0;
  std::string Author;
  std::string Icon;
  std::optional<std::string> Title;
  json::Time Timestamp;

  static std::string_view TableName() { return "tbl_source"; }
  TOLVANE_RECORD_METHODS(Source)
};

}  // namespace models::types
