#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/types/result_rows.hpp"

#include "json/time.hpp"
#include "json/writer.hpp"
#include "storage/connection.hpp"
#include "storage/mapper.hpp"
#include "storage/result.hpp"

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
  static const storage::Table<SourceMetadataKey>& Schema();

  // JSON object with the fields in declared order.
  void WriteJSON(json::Writer& w) const;
  // Strict reading: a value of the wrong JSON type is refused.
  static storage::Result<SourceMetadataKey> FromJSON(const boost::json::value& v);
};

}  // namespace models::types
