/*
 * Implements the LiveProjectTest fixture: SetUp builds the project database through ProjectDBTest,
 * registers the GraphQL types and connects a server whose project is open. Tests then send
 * requests with Run, take answers apart with Data and read stored rows with Texts; TearDown closes
 * the server before the base class tears the database down.
 */
#include "data_server/live_project.hpp"

#include <boost/uuid/random_generator.hpp>

#include "data_server/mutations/mutation_helper.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"

namespace data_server::testing {

void LiveProjectTest::SetUp() {
  ProjectDBTest::SetUp();
  // If the base skipped or failed fatally, server_ stays null, which TearDown accepts.
  if (IsSkipped() || HasFatalFailure()) return;
  models::types::InitGraphQLTypes();
  models::InitDBWrapperType();
  mutations::InitResultTypes();
  server_ = Connect();
  OpenMain(main_);
}

void LiveProjectTest::TearDown() {
  // The connection closes its project before the base tears down the database beneath it.
  if (server_) server_->Close(nullptr);
  server_.reset();
  ProjectDBTest::TearDown();
}

std::string LiveProjectTest::OpenRequest() const {
  // Name and id are serialized as JSON strings, so quotes and backslashes in them are escaped
  // inside the GraphQL literal.
  return "mutation { dbOpen(name: " + boost::json::serialize(boost::json::string(main_target_.name)) +
         ", uuid: " + boost::json::serialize(boost::json::string(main_target_.projectID)) + ") { status } }";
}

std::unique_ptr<GraphqlServer> LiveProjectTest::Connect() {
  // One generator per thread is reused, so each connection gets a fresh UUID.
  static thread_local boost::uuids::random_generator gen;
  auto server = NewGraphqlServer(gen(), nullptr, nullptr, true);
  std::string opened = Run(*server, OpenRequest());
  EXPECT_EQ(opened, R"({"data":{"dbOpen":{"status":"open"}}})");
  return server;
}

std::string LiveProjectTest::Run(GraphqlServer& server, std::string_view request) {
  return server.ExecuteQuery(request).json;
}

boost::json::value LiveProjectTest::Data(const std::string& json, std::string_view field) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  // Unparseable text gives null rather than throwing.
  if (ec) return nullptr;
  const auto* data = v.as_object().if_contains("data");
  if (!data || !data->is_object()) return nullptr;
  const auto* f = data->as_object().if_contains(field);
  // A missing field also gives null, so refused and absent answers both compare equal to nullptr.
  return f ? *f : boost::json::value(nullptr);
}

std::string LiveProjectTest::Texts(std::string_view sql) {
  auto rows = DB().Query(sql);
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().Message());
  // "error" makes any comparison fail visibly after the EXPECT above.
  if (!rows) return "error";
  std::string out;
  for (std::size_t r = 0; r < rows->Size(); ++r) {
    if (r) out += ',';
    // SQL NULL cells appear as the text "null".
    out += rows->At(r, 0).AsText().value_or("null");
  }
  return out;
}

}  // namespace data_server::testing
