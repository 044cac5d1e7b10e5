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

// A shortcut key bound to a brenk, looked up by its text (no identifier).
struct BrenkShortcutKey {
  std::string ShortcutKey;
  std::int64_t BrenkID = 0;

  static std::string_view TableName() { return "tbl_brenk_shortcut_key"; }
  static const storage::Table<BrenkShortcutKey>& Schema();

  // JSON object with the fields in declared order.
  void WriteJSON(json::Writer& w) const;
  // Strict reading: a value of the wrong JSON type is refused.
  static storage::Result<BrenkShortcutKey> FromJSON(const boost::json::value& v);
};

}  // namespace models::types
