/*
 * Registers create-or-update and remove for questions, both behind the write-right check of
 * AddWriteField.
 */
#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/question.hpp"

namespace data_server::mutations {

void MutationHelper::initQuestionMutations() {
  using models::types::Question;
  using namespace detail;
  AddWriteField({.name = "questionCreateOrUpdate",
                 .type = models::types::QuestionType,
                 .args = {Arg("id", IntNN()), Arg("question", StringNN()), Arg("questionOrder", IntNN())},
                 .description = "Create or update a question",
                 .resolve = CreateOrUpdateResolver<Question>([](const graphql::Args& a) {
                   Question r;
                   // Each field falls back to 0 or to the empty text when its argument yields no
                   // value.
                   r.ID = IntArg(a, "id").value_or(0);
                   r.Question = StringArg(a, "question").value_or("");
                   r.QuestionOrder = IntArg(a, "questionOrder").value_or(0);
                   return r;
                 })});
  // The remove field declares the same argument names as create-or-update, but only id is
  // non-null; the others may be left out.
  AddWriteField({.name = "questionRemove",
                 .type = models::types::QuestionType,
                 .args = {Arg("id", IntNN()), Arg("question", graphql::String()), Arg("questionOrder", graphql::Int())},
                 .description = "Remove a question",
                 .resolve = RemoveResolver<Question>()});
}

}  // namespace data_server::mutations
