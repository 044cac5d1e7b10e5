#pragma once
// The query root "Query": fifteen families of read-only fields whose resolvers read the project
// of the connection whose request runs them (see EnvOf), at the moment they run.
#include <memory>

#include "graphql/graphql.hpp"

namespace data_server::queries {

// The field error of a field that needs the project while none is open.
inline constexpr const char* kNoProjectOpen = "no project is open";

class QueryHelper {
 public:
  // Builds the root object "Query" and returns it.
  std::shared_ptr<graphql::Type> InitQueries();

  std::shared_ptr<graphql::Type> queryType;

 private:
  void initGroupQueries();
  void initGroupBrenkQueries();
  void initHighlightQueries();
  void initKeyValueQueries();
  void initMemoQueries();
  void initPreferenceQueries();
  void initQuestionAnswerQueries();
  void initQuestionQueries();
  void initBrenkQueries();
  void initBrenkShortcutKeyQueries();
  void initSourceMetadataKeyQueries();
  void initSourceMetadataQueries();
  void initSourceMetadataValueQueries();
  void initSourceQueries();
  void initChatQueries();
};

}  // namespace data_server::queries
