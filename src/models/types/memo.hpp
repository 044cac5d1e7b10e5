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

// A note on a range of a source under a question.
struct Memo {
  std::int64_t ID = 0;
  std::string Author;
  std::optional<std::string> Content;
  std::int64_t QuestionID = 0;
  std::int64_t SourceID = 0;
  std::int64_t Start = 0;
  std::int64_t Length = 0;
  json::Time Timestamp;

  static std::string_view TableName() { return "tbl_memo"; }
  static const storage::Table<Memo>& Schema();

  // JSON object with the fields in declared order.
  void WriteJSON(json::Writer& w) const;
  // Strict reading: a value of the wrong JSON type is refused.
  static storage::Result<Memo> FromJSON(const boost::json::value& v);
};

}  // namespace models::types
