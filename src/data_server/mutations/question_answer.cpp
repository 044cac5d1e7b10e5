/*
 * Registers write-guarded create-or-update and remove fields for question answers. Each answer
 * holds an answer text and an author, along with a question id and a source id.
 */
#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/question_answer.hpp"

namespace data_server::mutations {

void MutationHelper::initQuestionAnswerMutations() {
  using models::types::QuestionAnswer;
  using namespace detail;
  AddWriteField({.name = "questionAnswerCreateOrUpdate",
                 .type = models::types::QuestionAnswerType,
                 .args = {Arg("id", IntNN()), Arg("answer", StringNN()), Arg("author", StringNN()),
                          Arg("questionId", IntNN()), Arg("sourceId", IntNN())},
                 .description = "Create or update a questionAnswer",
                 .resolve = CreateOrUpdateResolver<QuestionAnswer>([](const graphql::Args& a) {
                   QuestionAnswer r;
                   // Each id falls back to 0, and each text to empty, when its argument yields no
                   // value.
                   r.ID = IntArg(a, "id").value_or(0);
                   r.Answer = StringArg(a, "answer").value_or("");
                   r.Author = StringArg(a, "author").value_or("");
                   r.QuestionID = IntArg(a, "questionId").value_or(0);
                   r.SourceID = IntArg(a, "sourceId").value_or(0);
                   // The timestamp never comes from the client. It is set from WriteTime() each
                   // time the record is built, so every create-or-update stamps the time of that
                   // call.
                   r.Timestamp = WriteTime();
                   return r;
                 })});
  // Only id is required to remove; the other four arguments are optional.
  AddWriteField({.name = "questionAnswerRemove",
                 .type = models::types::QuestionAnswerType,
                 .args = {Arg("id", IntNN()), Arg("answer", graphql::String()), Arg("author", graphql::String()),
                          Arg("questionId", graphql::Int()), Arg("sourceId", graphql::Int())},
                 .description = "Remove a questionAnswer",
                 .resolve = RemoveResolver<QuestionAnswer>()});
}

}  // namespace data_server::mutations
