#include "data_server/graphql_server.hpp"

#include <string>
#include <utility>

#include "data_server/print.hpp"

namespace data_server {

std::unique_ptr<GraphqlServer> NewGraphqlServer(boost::uuids::uuid user,
                                                std::shared_ptr<env::PartyManager> partyManager,
                                                std::shared_ptr<env::WS> ws, bool local) {
  auto s = std::make_unique<GraphqlServer>();
  s->env = env::NewUserEnv(user, std::move(partyManager), std::move(ws), local);
  auto query = s->querier.InitQueries(s->env);
  auto mutation = s->mutator.InitMutations(s->env);
  auto built = graphql::BuildSchema({.query = query, .mutation = mutation});
  if (!built.schema) PrintLine(built.error);
  s->schema = std::move(built.schema);
  return s;
}

namespace {

std::string ErrorsText(const std::vector<graphql::Error>& errors) {
  std::string out = "errors: [";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ' ';
    out += errors[i].message;
  }
  out += ']';
  return out;
}

}  // namespace

graphql::ExecuteResult GraphqlServer::ExecuteQuery(std::string_view request) {
  graphql::ExecuteResult result;
  if (!schema) {
    graphql::Error err;
    err.message = "the schema of this connection could not be built";
    result.errors.push_back(std::move(err));
    result.json = R"({"data":null,"errors":[{"message":"the schema of this connection could not be built"}]})";
  } else {
    result = graphql::Execute(*schema, request);
  }
  if (result.HasErrors()) Print(ErrorsText(result.errors));
  return result;
}

void GraphqlServer::Close(const utils::WSMessage* closing) { (void)env->Disconnect(closing); }

bool GraphqlServer::IsConnectedToDB() const { return env && env->IsOpen(); }

}  // namespace data_server
