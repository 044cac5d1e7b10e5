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

// A group of brenks.
struct Group {
  std::int64_t ID = 0;
  std::string Description;

  static std::string_view TableName() { return "tbl_level"; }
  static const storage::Table<Group>& Schema();

  // JSON object with the fields in declared order.
  void WriteJSON(json::Writer& w) const;
  // Strict reading: a value of the wrong JSON type is refused.
  static storage::Result<Group> FromJSON(const boost::json::value& v);
};

}  // namespace models::types
