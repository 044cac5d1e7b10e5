#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/time.hpp"
#include "models/types/record.hpp"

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
  TOLVANE_RECORD_METHODS(Memo)
};

}  // namespace models::types
