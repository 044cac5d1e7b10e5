#pragma once
// The mutation root "Mutation": fifteen families of fields whose resolvers act on the project of
// the connection whose request runs them (see EnvOf), at the moment they run.
#include <memory>
#include <string>

#include "graphql/graphql.hpp"

namespace data_server::mutations {

class MutationHelper {
 public:
  // Builds the root object "Mutation" and returns it.
  std::shared_ptr<graphql::Type> InitMutations();

  std::shared_ptr<graphql::Type> mutationType;

  // Adds a field that changes project records: its resolver runs only while the user's right
  // is "write" or "owner"; otherwise the field fails with "You are not allowed to change this
  // project." before any argument is read.
  void AddWriteField(graphql::Field field);
  // Adds a field that checks no right (project open and close, chat messages, preferences).
  void AddField(graphql::Field field);

 private:
  void initDBMutations();
  void initGroupMutations();
  void initGroupBrenkMutations();
  void initHighlightMutations();
  void initMemoMutations();
  void initPreferenceMutations();
  void initQuestionAnswerMutations();
  void initQuestionMutations();
  void initBrenkMutations();
  void initBrenkShortcutKeyMutations();
  void initSourceMetadataKeyMutations();
  void initSourceMetadataMutations();
  void initSourceMetadataValueMutations();
  void initSourceMutations();
  void initChatMutations();
};

// Wraps a resolver with the write-right check of the user of the request's connection.
graphql::Resolver RequireWrite(graphql::Resolver resolve);

// The result types of the highlight and memo batches, built once by InitResultTypes.
extern graphql::TypePtr ToReloadHighlights;
extern graphql::TypePtr ToReloadMemos;

// Builds the result types of the batch mutations ("ToReloadHighlights", "ToReloadMemos") once;
// later calls do nothing. The record types are built first when they are not yet.
void InitResultTypes();

}  // namespace data_server::mutations
