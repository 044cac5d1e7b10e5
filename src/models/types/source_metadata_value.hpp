#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/types/record.hpp"

namespace models::types {

// One possible value of a metadata key.
struct SourceMetadataValue {
  std::int64_t ID = 0;
  std::int64_t KeyID = 0;
  std::string Value;

  static std::string_view TableName() { return "tbl_source_metadata_value"; }
  TOLVANE_RECORD_METHODS(SourceMetadataValue)
};

}  // namespace models::types
