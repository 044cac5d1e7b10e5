/*
 * Maps QuestionAnswer onto tbl_question_answer with "answerId" as the primary key published as
 * JSON "id". The "question" column is flagged kReadOnly, so the mapper only ever reads it from a
 * query that supplies it.
 */
#include "models/types/question_answer.hpp"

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

}  // namespace models::types
