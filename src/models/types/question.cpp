#include <boost/json/value.hpp>

#include "models/types/question.hpp"
#include "storage/record_json.hpp"

namespace models::types {

const storage::Table<types::Question>& types::Question::Schema() {
  static const storage::Table<types::Question> table(std::string(TableName()), {
      {"questionId", &types::Question::ID, storage::kPrimaryKey, "id"},
      {"question", &types::Question::Question, 0},
      {"questionOrder", &types::Question::QuestionOrder, 0},
  });
  return table;
}

void types::Question::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  storage::WriteJSONFields(w, *this);
  w.EndObject();
}

storage::Result<types::Question> types::Question::FromJSON(const boost::json::value& v) {
  types::Question out{};
  if (auto err = storage::ReadJSONFields(v, out)) return *err;
  return out;
}

}  // namespace models::types
