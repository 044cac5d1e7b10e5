#pragma once
// The GraphQL server of one live connection: the connection's user environment and its own
// schema, whose resolvers are bound to that environment.
#include <boost/uuid/uuid.hpp>
#include <memory>
#include <string_view>

#include "data_server/env/user_env.hpp"
#include "data_server/env/ws.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "data_server/queries/query_helper.hpp"
#include "graphql/graphql.hpp"
#include "utils/ws_message.hpp"

namespace data_server {

class GraphqlServer {
 public:
  // Runs one request (no variables, no operation name). The result's json goes unchanged into
  // a reply's "json_data"; errors are also printed as "errors: ..." on standard output.
  graphql::ExecuteResult ExecuteQuery(std::string_view request);
  // Closes the connection's project (and, in cloud mode, leaves the party, sending `closing`).
  void Close(const utils::WSMessage* closing);
  // The connection's project database is open.
  bool IsConnectedToDB() const;

  std::shared_ptr<env::UserEnv> env;
  mutations::MutationHelper mutator;
  queries::QueryHelper querier;
  std::shared_ptr<const graphql::Schema> schema;
};

// Builds the server of one connection. The record types, "DBWrapper" and the batch result
// types must have been built (start-up). A schema that cannot be built is logged; the server
// is returned all the same and answers every request with an error.
std::unique_ptr<GraphqlServer> NewGraphqlServer(boost::uuids::uuid user,
                                                std::shared_ptr<env::PartyManager> partyManager,
                                                std::shared_ptr<env::WS> ws, bool local);

}  // namespace data_server
