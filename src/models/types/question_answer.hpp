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

// The answer to a question for one source.
struct QuestionAnswer {
  std::int64_t ID = 0;
  std::string Answer;
  std::string Author;
  std::int64_t QuestionID = 0;
  std::int64_t SourceID = 0;
  json::Time Timestamp;
  std::string Question;  // read-only: delivered by a view or join, never written

  static std::string_view TableName() { return "tbl_question_answer"; }
  static const storage::Table<QuestionAnswer>& Schema();

  // JSON object with the fields in declared order.
  void WriteJSON(json::Writer& w) const;
  // Strict reading: a value of the wrong JSON type is refused.
  static storage::Result<QuestionAnswer> FromJSON(const boost::json::value& v);
};

}  // namespace models::types
