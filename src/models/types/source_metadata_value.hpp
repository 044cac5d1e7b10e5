#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/time.hpp"
#include "json/writer.hpp"
#include "storage/connection.hpp"
#include "storage/mapper.hpp"
#include "storage/result.hpp"

namespace models::types {

// One possible value of a metadata key.
struct SourceMetadataValue {
  std::int64_t ID = 0;
  std::int64_t KeyID = 0;
  std::string Value;

  static std::string_view TableName() { return "tbl_source_metadata_value"; }
  static const storage::Table<SourceMetadataValue>& Schema();

  // JSON object with the fields in declared order.
  void WriteJSON(json::Writer& w) const;
  // Strict reading: a value of the wrong JSON type is refused.
  static storage::Result<SourceMetadataValue> FromJSON(const boost::json::value& v);
};

}  // namespace models::types
