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

// Assigns a value of a metadata key to a source.
struct SourceMetadata {
  std::int64_t ID = 0;
  std::string Author;
  std::int64_t KeyID = 0;
  std::int64_t SourceID = 0;
  std::int64_t ValueID = 0;
  json::Time Timestamp;

  static std::string_view TableName() { return "tbl_source_metadata"; }
  static const storage::Table<SourceMetadata>& Schema();

  // JSON object with the fields in declared order.
  void WriteJSON(json::Writer& w) const;
  // Strict reading: a value of the wrong JSON type is refused.
  static storage::Result<SourceMetadata> FromJSON(const boost::json::value& v);
};

}  // namespace models::types
