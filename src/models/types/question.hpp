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

// A research question.
struct Question {
  std::int64_t ID = 0;
  std::string Question;
  std::int64_t QuestionOrder = 0;

  static std::string_view TableName() { return "tbl_question"; }
  static const storage::Table<types::Question>& Schema();

  // JSON object with the fields in declared order.
  void WriteJSON(json::Writer& w) const;
  // Strict reading: a value of the wrong JSON type is refused.
  static storage::Result<types::Question> FromJSON(const boost::json::value& v);
};

}  // namespace models::types
