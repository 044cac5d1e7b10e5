#pragma once
// A live connection (its GraphQL server, as a WebSocket connection of local mode has it) on a
// fresh project database of either engine, plus a second handle for looking at what is stored.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "data_server/graphql_server.hpp"
#include "models/project_db.hpp"

namespace data_server::testing {

class LiveProjectTest : public models::testing::ProjectDBTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new connection whose project is open (right "owner").
  std::unique_ptr<GraphqlServer> Connect();
  // The dbOpen request of the test's project.
  std::string OpenRequest() const;

  // Runs a request on the test's first connection and gives the result's JSON.
  std::string Run(std::string_view request) { return Run(*server_, request); }
  static std::string Run(GraphqlServer& server, std::string_view request);
  // The value under data.<field> of a result, parsed.
  static boost::json::value Data(const std::string& json, std::string_view field);

  // The first column of every row of a query on the second handle, as text, joined by ",".
  std::string Texts(std::string_view sql);

  std::unique_ptr<GraphqlServer> server_;
};

}  // namespace data_server::testing
