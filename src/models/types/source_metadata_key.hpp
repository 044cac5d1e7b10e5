#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/types/record.hpp"
#include "models/types/result_rows.hpp"

namespace models::types {

// A metadata key (an attribute of sources).
struct SourceMetadataKey {
  std::int64_t ID = 0;
  std::string Key;
  std::optional<bool> MultipleChoice;
  std::optional<bool> SortValuesAlphabetically;
  // Not stored: filled only for report data; its JSON key is left out when empty.
  std::vector<SourceMetadataOverview> MetadataOverview;

  static std::string_view TableName() { return "tbl_source_metadata_key"; }
  TOLVANE_RECORD_METHODS(SourceMetadataKey)
  // The JSON key "metadata_overview" after the fields, only when the list is not empty.
  void WriteExtraJSON(json::Writer& w) const;
  storage::Result<void> ReadExtraJSON(const boost::json::object& obj);
};

}  // namespace models::types
