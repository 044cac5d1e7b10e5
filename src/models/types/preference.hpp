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

// One project setting, looked up by its key text (no identifier; the key is neither unique nor indexed).
struct Preference {
  std::string Key;
  std::string Value;

  static std::string_view TableName() { return "tbl_preference"; }
  static const storage::Table<Preference>& Schema();

  // JSON object with the fields in declared order.
  void WriteJSON(json::Writer& w) const;
  // Strict reading: a value of the wrong JSON type is refused.
  static storage::Result<Preference> FromJSON(const boost::json::value& v);
};

}  // namespace models::types
