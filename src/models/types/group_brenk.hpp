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

// One brenk's membership in a group.
struct GroupBrenk {
  std::int64_t ID = 0;
  std::int64_t Group = 0;
  std::int64_t BrenkID = 0;

  static std::string_view TableName() { return "tbl_level_brenk"; }
  static const storage::Table<GroupBrenk>& Schema();

  // JSON object with the fields in declared order.
  void WriteJSON(json::Writer& w) const;
  // Strict reading: a value of the wrong JSON type is refused.
  static storage::Result<GroupBrenk> FromJSON(const boost::json::value& v);
};

}  // namespace models::types
