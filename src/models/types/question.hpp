/*
 * Declares Question, a record of tbl_question whose schema and JSON members come from
 * TOLVANE_RECORD_METHODS.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "models/types/record.hpp"

namespace models::types {

// A research question.
struct Question {
  std::int64_t ID = 0;
  std::string Question;
  std::int64_t QuestionOrder = 0;

  static std::string_view TableName() { return "tbl_question"; }
  TOLVANE_RECORD_METHODS(Question)
};

}  // namespace models::types
