#pragma once
// The GraphQL server of one live connection: the connection's user environment, served by the
// schema that every connection shares.
#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "data_server/env/user_env.hpp"
#include "data_server/env/ws.hpp"
#include "graphql/graphql.hpp"
#include "utils/memory_budget.hpp"
#include "utils/ws_message.hpp"

namespace data_server {

class GraphqlServer {
 public:
  // Runs one request (no variables, no operation name). The result's json goes unchanged into
  // a reply's "json_data"; errors are also printed as "errors: ..." on standard output. The
  // request stops (and fails whole) once `*cancel` becomes true, when its result grows past
  // max_reply_bytes, or when memory runs out or the process's memory budget cannot have what it
  // grows to; the connection goes on. What it grows by is claimed on `claim` (one of its own when
  // null): a caller that keeps the result until it is sent passes its claim and keeps it as long.
  graphql::ExecuteResult ExecuteQuery(std::string_view request, const std::atomic<bool>* cancel = nullptr,
                                      utils::MemoryClaim* claim = nullptr);
  // Cloud mode: the projects whose rights the request's dbOpen fields will ask the account
  // service for, in the order the fields run, so that they can be asked before the request
  // runs. At most kMaxAskedAhead + 1: a list longer than kMaxAskedAhead means a request with
  // more such fields than one request may hold (the caller refuses it whole). Empty in local mode, and
  // for a request that runs no dbOpen with a name and a UUID text (it fails to parse or validate,
  // is no mutation, skips the field, or names no project).
  std::vector<boost::uuids::uuid> AccessQuestions(std::string_view request) const;
  static constexpr std::size_t kMaxAskedAhead = 16;
  // Closes the connection's project (and, in cloud mode, leaves the party, sending `closing`).
  void Close(const utils::WSMessage* closing);
  // The connection's project database is open.
  bool IsConnectedToDB() const;

  std::shared_ptr<env::UserEnv> env;
  // The shared schema (see SharedSchema); null when it could not be built.
  const graphql::Schema* schema = nullptr;
  // Bound of one result, in bytes (TOLVANE_MAX_REPLY_BYTES); 0 = none.
  std::size_t max_reply_bytes = 0;
  // Bounds of one request's document (TOLVANE_MAX_DOCUMENT_NODES, TOLVANE_MAX_LIST_ITEMS).
  graphql::DocumentLimits limits{};
};

// Default of TOLVANE_MAX_REPLY_BYTES.
inline constexpr std::uint64_t kDefaultMaxReplyBytes = 256ull << 20;
// Defaults of TOLVANE_MAX_LIST_ITEMS and TOLVANE_MAX_DOCUMENT_NODES: a batch of 100,000
// highlights with every field given (about 1.9 million nodes) passes both.
inline constexpr std::uint64_t kDefaultMaxListItems = 100'000;
inline constexpr std::uint64_t kDefaultMaxDocumentNodes = 2'000'000;

// A positive whole number from the environment variable `name`, or `fallback` when it is unset;
// a value that is not one is reported on standard output and `fallback` is used.
std::uint64_t NumberSetting(const std::string& name, std::uint64_t fallback);

// Builds the schema of the service, both roots over the record types, once for the process
// (start-up, after "DBWrapper" and the batch result types). A schema that cannot be built is
// logged once; every request then fails with an error. Later calls do nothing.
void InitSchema();

// The schema every connection is served by, built on first use when start-up has not built it.
// It lives in a function-local static: it is destroyed after main returns, so every thread that
// runs requests must be joined before then. Null when it could not be built.
const graphql::Schema* SharedSchema();

// Builds the server of one connection. The record types, "DBWrapper" and the batch result
// types must have been built (start-up). When the schema could not be built, the server is
// returned all the same and answers every request with an error.
std::unique_ptr<GraphqlServer> NewGraphqlServer(boost::uuids::uuid user,
                                                std::shared_ptr<env::PartyManager> partyManager,
                                                std::shared_ptr<env::WS> ws, bool local);

}  // namespace data_server
