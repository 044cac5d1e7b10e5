#include "data_server/graphql_server.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "data_server/context.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "data_server/print.hpp"
#include "data_server/queries/query_helper.hpp"
#include "utils/allocator.hpp"
#include "storage/cancel.hpp"
#include "utils/env.hpp"

namespace data_server {

namespace {

graphql::BuildResult BuildSharedSchema() {
  mutations::InitResultTypes();
  queries::QueryHelper querier;
  mutations::MutationHelper mutator;
  auto query = querier.InitQueries();
  auto mutation = mutator.InitMutations();
  auto built = graphql::BuildSchema({.query = std::move(query), .mutation = std::move(mutation)});
  if (!built.schema) PrintLine(built.error);
  return built;
}

}  // namespace

const graphql::Schema* SharedSchema() {
  static const graphql::BuildResult built = BuildSharedSchema();
  return built.schema.get();
}

void InitSchema() { (void)SharedSchema(); }

env::UserEnv& DetachedEnv() {
  // Not local: it refuses to open a project, so no request can leave one open on it.
  static env::UserEnv detached(boost::uuids::uuid{}, nullptr, nullptr, /*local=*/false);
  return detached;
}

std::unique_ptr<GraphqlServer> NewGraphqlServer(boost::uuids::uuid user,
                                                std::shared_ptr<env::PartyManager> partyManager,
                                                std::shared_ptr<env::WS> ws, bool local) {
  auto s = std::make_unique<GraphqlServer>();
  s->env = env::NewUserEnv(user, std::move(partyManager), std::move(ws), local);
  s->schema = SharedSchema();
  static const std::uint64_t max_reply = NumberSetting("TOLVANE_MAX_REPLY_BYTES", kDefaultMaxReplyBytes);
  s->max_reply_bytes = static_cast<std::size_t>(max_reply);
  static const std::uint64_t max_items = NumberSetting("TOLVANE_MAX_LIST_ITEMS", kDefaultMaxListItems);
  static const std::uint64_t max_nodes = NumberSetting("TOLVANE_MAX_DOCUMENT_NODES", kDefaultMaxDocumentNodes);
  s->limits.max_list_items = static_cast<std::size_t>(max_items);
  s->limits.max_nodes = static_cast<std::size_t>(max_nodes);
  return s;
}

std::uint64_t NumberSetting(const std::string& name, std::uint64_t fallback) {
  // Unset is the usual case: no line about it.
  const char* raw = std::getenv(name.c_str());
  if (!raw || !*raw) return fallback;
  std::string text = utils::GetEnvVar(name, false);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) {
    PrintLine(name + " is not a positive whole number: " + text + "; using " + std::to_string(fallback));
    return fallback;
  }
  return v;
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

graphql::ExecuteResult GraphqlServer::ExecuteQuery(std::string_view request, const std::atomic<bool>* cancel,
                                                   utils::MemoryClaim* claim) {
  std::optional<utils::MemoryClaim> own;
  if (claim == nullptr) claim = &own.emplace();
  graphql::ExecuteResult result;
  if (!schema) {
    graphql::Error err;
    err.message = "the schema of this connection could not be built";
    result.errors.push_back(std::move(err));
    result.json = R"({"data":null,"errors":[{"message":"the schema of this connection could not be built"}]})";
  } else {
    graphql::ExecuteOptions options;
    options.cancel = cancel;
    options.max_reply_bytes = max_reply_bytes;
    // The result so far is a floor of what the request holds; the allocator's count of this
    // thread (records read for it, the result's growth) is the rest.
    options.on_growth = [claim, text = request.size()](std::size_t result_bytes) { claim->Poll(text + result_bytes); };
    options.limits = limits;
    storage::CancelScope stop_statements(cancel);
    result = graphql::Execute(*schema, request, ContextOf(*env), {}, options);
  }
  if (result.json.size() > utils::MemoryClaim::kFreeAllowance) {
    // A large result was grown step by step, and the records it was written from are gone:
    // hand their pages back now, before the reply is sent, not after.
    utils::ReleaseFreedMemory();
  }
  if (result.HasErrors()) Print(ErrorsText(result.errors));
  return result;
}

void GraphqlServer::Close(const utils::WSMessage* closing) { (void)env->Disconnect(closing); }

bool GraphqlServer::IsConnectedToDB() const { return env && env->IsOpen(); }

}  // namespace data_server
