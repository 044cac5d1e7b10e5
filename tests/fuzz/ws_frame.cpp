// One WebSocket request frame of the local live interface, from its bytes to the reply frame:
// decoding, the cleaning of invalid UTF-8, the GraphQL request against a connection without
// an open project, and the reply's encoding. Every reply must be one valid JSON object.
#include <boost/json/parse.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include "controllers/local.hpp"
#include "data_server/graphql_server.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "fuzz/harness.hpp"
#include "models/config.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"
#include "utils/raw_json.hpp"
#include "utils/ws_message.hpp"

namespace {

data_server::GraphqlServer& Server() {
  static std::unique_ptr<data_server::GraphqlServer> server = [] {
    models::types::InitGraphQLTypes();
    models::InitDBWrapperType();
    setenv("LOCAL", "1", 1);
    models::LoadDatabaseSettings();
  setenv("LOCAL", "1", 1);  // local mode: project files, and the right "owner" on open
  models::LoadDatabaseSettings();
    data_server::mutations::InitResultTypes();
    return data_server::NewGraphqlServer(boost::uuids::uuid{}, nullptr, nullptr, /*local=*/true);
  }();
  return *server;
}

void CheckReply(const utils::WSMessage& reply) {
  std::string text = reply.Encode();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) fuzz::Fail("a reply frame that is not a JSON object: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  data_server::GraphqlServer& server = Server();
  utils::WSDecoded decoded = utils::DecodeWSMessage(fuzz::Text(data, size));
  utils::WSMessage reply;
  reply.ID = decoded.msg.ID;
  std::optional<std::string_view> request;
  if (decoded.ok) request = decoded.msg.Data.Text();
  if (!request) {
    reply.Status = 400;
    reply.Data = utils::RawJSON{R"({"errors":[{"message":"Unable to unmarshal message"}]})"};
    CheckReply(reply);
    return 0;
  }
  std::string text = controllers::ReplaceInvalidUTF8(*request);
  // Opening a project is opening a file the request names: that is its job, and a fuzzer
  // must not create files wherever its inputs point.
  for (std::size_t at = text.find("dbOpen"); at != std::string::npos; at = text.find("dbOpen", at))
    text[at + 5] = 'x';
  graphql::ExecuteResult result = server.ExecuteQuery(text);
  reply.Status = 200;
  reply.Data = utils::RawJSON{std::move(result.json)};
  CheckReply(reply);
  return 0;
}
