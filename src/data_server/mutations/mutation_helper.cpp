/*
 * Assembles the root "Mutation" object by running each family's init function, and each of those
 * adds its fields through AddWriteField or AddField. AddWriteField wraps a field's resolver with
 * RequireWrite, so the write right is checked when the field runs, not when the schema is built.
 * InitResultTypes separately builds the two batch result types once per process, after the shared
 * record types exist.
 */
#include "data_server/mutations/mutation_helper.hpp"

#include <mutex>
#include <utility>

#include "data_server/context.hpp"
#include "models/types/graphql_types.hpp"

namespace data_server::mutations {

std::shared_ptr<graphql::Type> MutationHelper::InitMutations() {
  // This must come first, because every init function below adds to mutationType and AddField
  // dereferences it.
  mutationType = graphql::NewObject("Mutation");
  initDBMutations();
  initGroupMutations();
  initGroupBrenkMutations();
  initHighlightMutations();
  initMemoMutations();
  initPreferenceMutations();
  initQuestionAnswerMutations();
  initQuestionMutations();
  initBrenkMutations();
  initBrenkShortcutKeyMutations();
  initSourceMetadataKeyMutations();
  initSourceMetadataMutations();
  initSourceMetadataValueMutations();
  initSourceMutations();
  initChatMutations();
  return mutationType;
}

graphql::Resolver RequireWrite(graphql::Resolver resolve) {
  return [resolve = std::move(resolve)](const graphql::ResolveParams& p) -> graphql::Result {
    // The right is read from the request's own connection on every call of the field. When it is
    // refused, the wrapped resolver is never called.
    if (auto allowed = EnvOf(p).User().CanMutate(); !allowed.ok()) {
      return graphql::Result::Error(allowed.error().Message());
    }
    return resolve(p);
  };
}

void MutationHelper::AddWriteField(graphql::Field field) {
  field.resolve = RequireWrite(std::move(field.resolve));
  mutationType->AddField(std::move(field));
}

void MutationHelper::AddField(graphql::Field field) { mutationType->AddField(std::move(field)); }

graphql::TypePtr ToReloadHighlights;
graphql::TypePtr ToReloadMemos;

void InitResultTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // HighlightType and MemoType must exist before the lists of them are built below. Each result
    // type then ends with three fields: sourceIds, questionIds and its own record list.
    models::types::InitGraphQLTypes();
    auto ids = [](graphql::Type& t) {
      t.AddField({.name = "sourceIds", .type = graphql::ListOf(graphql::Int())});
      t.AddField({.name = "questionIds", .type = graphql::ListOf(graphql::Int())});
    };
    auto highlights = graphql::NewObject("ToReloadHighlights");
    ids(*highlights);
    highlights->AddField({.name = "highlights", .type = graphql::ListOf(models::types::HighlightType)});
    ToReloadHighlights = highlights;
    auto memos = graphql::NewObject("ToReloadMemos");
    ids(*memos);
    memos->AddField({.name = "memos", .type = graphql::ListOf(models::types::MemoType)});
    ToReloadMemos = memos;
  });
}

}  // namespace data_server::mutations
