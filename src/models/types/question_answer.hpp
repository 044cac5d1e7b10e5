#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "json/time.hpp"
#include "models/types/record.hpp"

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
  TOLVANE_RECORD_METHODS(QuestionAnswer)
};

}  // namespace models::types
