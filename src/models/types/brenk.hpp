#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/types/highlight.hpp"

#include "json/time.hpp"
#include "json/writer.hpp"
#include "storage/connection.hpp"
#include "storage/mapper.hpp"
#include "storage/result.hpp"

namespace models::types {

// A code of the project, placed in a parent/child hierarchy.
struct Brenk {
  std::int64_t ID = 0;
  std::string Author;
  std::string Color;
  std::optional<std::string> Description;
  std::int64_t ParentBrenkID = 0;
  std::optional<std::string> Title;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  json::Time Timestamp;
  // Not stored: filled only by the report analyses; absent (null in JSON) otherwise.
  std::optional<std::vector<Highlight>> Highlights;

  static std::string_view TableName() { return "tbl_brenk"; }
  static const storage::Table<Brenk>& Schema();

  // JSON object with the fields in declared order.
  void WriteJSON(json::Writer& w) const;
  // Strict reading: a value of the wrong JSON type is refused.
  static storage::Result<Brenk> FromJSON(const boost::json::value& v);
};

}  // namespace models::types
