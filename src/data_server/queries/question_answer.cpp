/*
 * Adds the question answer fields: a max/next identifier field, a lookup by id, a list of answers
 * joined with their question, and a filtered list. The joined list turns each absent integer
 * argument into -1 before calling QuestionAnswerWithQuestionList, so an absent argument and a
 * given 0 stay distinct. The filtered list builds a pattern record with AnswerPattern instead,
 * where a zero or empty value places no condition.
 */
#include <utility>

#include "data_server/queries/common.hpp"
#include "models/queries/question_answer_queries.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/question_answer.hpp"

namespace data_server::queries {

namespace {

// Each filter on its own; a zero or empty one adds no condition. A given id restricts to that
// answer, as the id of the other filtered lists does.
void AnswerPattern(const graphql::Args& args, models::types::QuestionAnswer& rec) {
  if (auto v = detail::IntArg(args, "id")) rec.ID = *v;
  if (auto v = detail::IntArg(args, "sourceId")) rec.SourceID = *v;
  if (auto v = detail::IntArg(args, "questionId")) rec.QuestionID = *v;
  if (auto v = detail::StringArg(args, "answer")) rec.Answer = *v;
  if (auto v = detail::StringArg(args, "author")) rec.Author = *v;
}

}  // namespace

void QueryHelper::initQuestionAnswerQueries() {
  using models::types::QuestionAnswer;
  detail::AddMaxId(*queryType, "questionAnswerMaxId", "Get max or next questionAnswerID",
                   models::IDKind::kQuestionAnswer);
  detail::AddById<QuestionAnswer>(*queryType, "questionAnswerQueryById", "Get questionAnswer by id",
                                  models::types::QuestionAnswerType);

  // Absent arguments place no condition; a given 0 selects the rows whose column is 0.
  queryType->AddField({.name = "questionAnswerWithQuestionQueryList",
                       .type = graphql::ListOf(models::types::QuestionAnswerType),
                       .args = {{.name = "sourceId", .type = graphql::Int()},
                                {.name = "questionId", .type = graphql::Int()},
                                {.name = "answerId", .type = graphql::Int()}},
                       .description = "Get a list of questionAnswers with question",
                       .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                         auto project = EnvOf(p).Use();
                         if (!project) return graphql::Result::Error(kNoProjectOpen);
                         // Example: { questionId: 7 } calls the reader with sourceId -1,
                         // questionId 7 and answerId -1. An argument given as null, or given as -1
                         // itself, gives the same result as leaving it out.
                         return graphql::Value::Records(models::queries::QuestionAnswerWithQuestionList(
                             *project->db, detail::IntArg(p.args, "sourceId").value_or(-1),
                             detail::IntArg(p.args, "questionId").value_or(-1),
                             detail::IntArg(p.args, "answerId").value_or(-1)));
                       }});

  // The names declared here must match the ones AnswerPattern reads; a declared name it does not
  // read would be accepted and then ignored.
  detail::AddList<QuestionAnswer>(*queryType, "questionAnswerQueryList", "Get a list of all questionAnswers",
                                  models::types::QuestionAnswerType,
                                  {{.name = "id", .type = graphql::Int()},
                                   {.name = "sourceId", .type = graphql::Int()},
                                   {.name = "questionId", .type = graphql::Int()},
                                   {.name = "answer", .type = graphql::String()},
                                   {.name = "author", .type = graphql::String()}},
                                  &AnswerPattern);
}

}  // namespace data_server::queries
