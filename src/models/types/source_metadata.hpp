#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "json/time.hpp"
#include "models/types/record.hpp"

namespace models::types {

// Assigns a value of a metadata key to a source.
struct SourceMetadata {
  std::int64_t ID = 0;
  std::string Author;
  std::int64_t KeyID = 0;
  std::int64_t SourceID = 0;
  std::int64_t ValueID = 0;
  json::Time Timestamp;

  static std::string_view TableName() { return "tbl_source_metadata"; }
  TOLVANE_RECORD_METHODS(SourceMetadata)
};

}  // namespace models::types
