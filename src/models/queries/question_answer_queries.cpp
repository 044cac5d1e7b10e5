/*
 * Builds the join of answers with their question's text, adds one condition and one bound value
 * for each identifier that is not -1, and runs it through SelectOrEmpty, so a failed statement
 * gives the empty list.
 */
#include "models/queries/question_answer_queries.hpp"

#include <string>
#include <utility>

#include "models/queries/select_or_empty.hpp"
#include "storage/mapper.hpp"

namespace models::queries {

std::vector<types::QuestionAnswer> QuestionAnswerWithQuestionList(storage::Executor& db, std::int64_t sourceID,
                                                                  std::int64_t questionID, std::int64_t answerID) {
  std::string sql =
      "SELECT tbl_question_answer.*, tbl_question.question\n"
      "FROM tbl_question_answer, tbl_question\n"
      "WHERE\n"
      "tbl_question_answer.\"questionId\" = tbl_question.\"questionId\"\n";
  // Values follow the order in which the conditions are appended; e.g. sourceID 4 with the others
  // -1 gives one condition and args {4}.
  storage::Values args;
  if (sourceID != -1) {
    sql += " AND tbl_question_answer.\"sourceId\" = ?";
    args.emplace_back(sourceID);
  }
  if (answerID != -1) {
    sql += " AND tbl_question_answer.\"answerId\" = ?";
    args.emplace_back(answerID);
  }
  if (questionID != -1) {
    sql += " AND tbl_question_answer.\"questionId\" = ?";
    args.emplace_back(questionID);
  }
  // Appended last, after every condition.
  sql += "\nORDER BY \"questionOrder\"";
  return SelectOrEmpty<types::QuestionAnswer>(db, sql, args);
}

}  // namespace models::queries
