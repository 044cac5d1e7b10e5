#pragma once
// Answers joined with the text of their question.
#include <cstdint>
#include <vector>

#include "models/types/question_answer.hpp"
#include "storage/connection.hpp"

namespace models::queries {

// The answers whose question exists, with its text in `Question`, ordered by the questions'
// questionOrder. Each of sourceID, questionID and answerID restricts the rows unless it is -1
// (0 restricts too: to the rows whose column is 0). A failed statement gives the empty list.
std::vector<types::QuestionAnswer> QuestionAnswerWithQuestionList(storage::Executor& db, std::int64_t sourceID,
                                                                  std::int64_t questionID, std::int64_t answerID);

}  // namespace models::queries
