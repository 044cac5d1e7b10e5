/*
 * Adds the question fields: a max/next identifier field, a lookup by id and an unfiltered list of
 * all questions. Each field reads the open project when it resolves.
 */
#include "data_server/queries/common.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/question.hpp"

namespace data_server::queries {

void QueryHelper::initQuestionQueries() {
  using models::types::Question;
  detail::AddMaxId(*queryType, "questionMaxId", "Get max or next questionID", models::IDKind::kQuestion);
  detail::AddById<Question>(*queryType, "questionQueryById", "Get question by id", models::types::QuestionType);
  detail::AddList<Question>(*queryType, "questionQueryList", "Get a list of all questions",
                            models::types::QuestionType);
}

}  // namespace data_server::queries
