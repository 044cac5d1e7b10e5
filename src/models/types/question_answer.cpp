#include <boost/json/value.hpp>

#include "models/types/question_answer.hpp"
#include "storage/record_json.hpp"

namespace models::types {

const storage::Table<types::QuestionAnswer>& types::QuestionAnswer::Schema() {
  static const storage::Table<types::QuestionAnswer> table(std::string(TableName()), {
      {"answerId", &types::QuestionAnswer::ID, storage::kPrimaryKey, "id"},
      {"answer", &types::QuestionAnswer::Answer, 0},
      {"author", &types::QuestionAnswer::Author, 0},
      {"questionId", &types::QuestionAnswer::QuestionID, 0},
      {"sourceId", &types::QuestionAnswer::SourceID, 0},
      {"timestamp", &types::QuestionAnswer::Timestamp, 0},
      {"question", &types::QuestionAnswer::Question, storage::kReadOnly},
  });
  return table;
}

void types::QuestionAnswer::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  storage::WriteJSONFields(w, *this);
  w.EndObject();
}

storage::Result<types::QuestionAnswer> types::QuestionAnswer::FromJSON(const boost::json::value& v) {
  types::QuestionAnswer out{};
  if (auto err = storage::ReadJSONFields(v, out)) return *err;
  return out;
}

}  // namespace models::types
