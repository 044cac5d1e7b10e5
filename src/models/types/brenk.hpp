#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/time.hpp"
#include "models/types/highlight.hpp"
#include "models/types/record.hpp"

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
  TOLVANE_RECORD_METHODS(Brenk)
  // The JSON key "highlights" after the fields: the list, or null when absent.
  void WriteExtraJSON(json::Writer& w) const;
  storage::Result<void> ReadExtraJSON(const boost::json::object& obj);
};

}  // namespace models::types
