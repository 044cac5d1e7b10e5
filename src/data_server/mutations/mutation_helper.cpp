#include "data_server/mutations/mutation_helper.hpp"

#include <utility>

namespace data_server::mutations {

std::shared_ptr<graphql::Type> MutationHelper::InitMutations(std::shared_ptr<env::UserEnv> e) {
  env = std::move(e);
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

graphql::Resolver RequireWrite(std::shared_ptr<env::UserEnv> env, graphql::Resolver resolve) {
  return [env = std::move(env), resolve = std::move(resolve)](const graphql::ResolveParams& p) -> graphql::Result {
    if (auto err = env->User().CanMutate()) return graphql::Result::Error(*err);
    return resolve(p);
  };
}

void MutationHelper::AddWriteField(graphql::Field field) {
  field.resolve = RequireWrite(env, std::move(field.resolve));
  mutationType->AddField(std::move(field));
}

void MutationHelper::AddField(graphql::Field field) { mutationType->AddField(std::move(field)); }

// The batch mutations that return these types are not served yet; the types come with them.
void InitResultTypes() {}

}  // namespace data_server::mutations
