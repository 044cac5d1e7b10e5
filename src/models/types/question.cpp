/*
 * Maps Question onto tbl_question: "questionId" is the primary key, published in JSON as "id",
 * beside the question text and its order.
 */
#include "models/types/question.hpp"

namespace models::types {

const storage::Table<types::Question>& types::Question::Schema() {
  static const storage::Table<types::Question> table(std::string(TableName()), {
      {"questionId", &types::Question::ID, storage::kPrimaryKey, "id"},
      {"question", &types::Question::Question, 0},
      {"questionOrder", &types::Question::QuestionOrder, 0},
  });
  return table;
}

}  // namespace models::types
