// Rights asked of a slow account service while other users work: the lookups wait without
// holding the threads that serve the other connections.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud.hpp"
#include "cloud_live.hpp"
#include "support/account_service.hpp"
#include "support/databases.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using boost::json::value;

// More users whose lookups hang than the service has I/O and session threads together: while
// the account service holds every one of their questions, a user whose project is already open
// is answered; once it answers, each waiting dbOpen gets its own right, and a document that
// opens and then changes the project runs its second field with the right the first one got.
TEST(PrivilegeWaitTest, HungLookupsHoldNoThreadOfOtherConnections) {
  if (!HavePostgres()) GTEST_SKIP() << "no PostgreSQL in the test environment";
  testdb::AccountService account;
  testdb::TempDir logs{"tolvane-session-logs-"};
  testdb::PostgresDatabases pg;
  const std::string project = pg.Create();
  ASSERT_FALSE(project.empty());
  CloudService service({{"project_privilege_endpoint", account.Endpoint()},
                        {"LOGDIR", logs.Path() + "/"},
                        // Longer than the test waits: only the stand-in's release ends the hang.
                        {"TOLVANE_PRIVILEGE_TIMEOUT", "120"},
                        {"TOLVANE_IO_THREADS", "2"},
                        {"TOLVANE_SESSION_THREADS", "2"}});

  const std::string bystanderUser = NewUser();
  account.Grant(bystanderUser, project, "owner");
  CloudClient bystander(service.Port(), service.Tls(), bystanderUser);
  ASSERT_TRUE(bystander.Connect().ok());
  value opened = bystander.Ask("open", OpenRequest(project));
  ASSERT_TRUE(opened.is_object()) << bystander.LastText();
  EXPECT_EQ(opened.at("json_data"), (value{{"data", {{"dbOpen", {{"access", "owner"}, {"status", "open"}}}}}}));

  constexpr int kHung = 12;  // I/O threads + session threads = 4
  account.Hold();
  std::vector<std::unique_ptr<CloudClient>> hung;
  for (int i = 0; i < kHung; ++i) {
    std::string user = NewUser();
    // Even ones get "write"; odd ones are refused by the stand-in's default reply.
    if (i % 2 == 0) account.Grant(user, project, "write");
    hung.push_back(std::make_unique<CloudClient>(service.Port(), service.Tls(), user));
    ASSERT_TRUE(hung.back()->Connect().ok());
    std::string request = i % 4 == 0 ? "mutation { dbOpen(name: \"p\", uuid: \"" + project +
                                           "\") { status access } groupCreateOrUpdate(id: 0, description: \"g" +
                                           std::to_string(i) + "\") { description } }"
                                     : OpenRequest(project);
    ASSERT_TRUE(hung.back()->Send("open", request).ok());
  }
  // Every question is at the account service at once, none answered.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (account.Waiting() < kHung && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(account.Waiting(), kHung);

  value q = bystander.Ask("q", "{ groupQueryList { id } }");
  ASSERT_TRUE(q.is_object()) << bystander.LastText();
  EXPECT_EQ(q.at("json_data"), (value{{"data", {{"groupQueryList", boost::json::array()}}}}));
  // Answered while the stand-in still held every lookup.
  EXPECT_EQ(account.Waiting(), kHung);

  account.Release();
  for (int i = 0; i < kHung; ++i) {
    SCOPED_TRACE(i);
    value r = hung[i]->Reply("open", 60s);
    ASSERT_TRUE(r.is_object()) << hung[i]->LastText();
    EXPECT_EQ(r.at("status"), 200);
    const value& data = r.at("json_data");
    if (i % 2 == 1) {
      EXPECT_EQ(data, (value{{"data", {{"dbOpen", nullptr}}},
                             {"errors",
                              {{{"message", "user does not have access to the project"},
                                {"locations", {{{"line", 1}, {"column", 12}}}},
                                {"path", {"dbOpen"}}}}}}));
    } else if (i % 4 == 0) {
      EXPECT_EQ(data, (value{{"data",
                              {{"dbOpen", {{"access", "write"}, {"status", "open"}}},
                               {"groupCreateOrUpdate", {{"description", "g" + std::to_string(i)}}}}}}));
    } else {
      EXPECT_EQ(data, (value{{"data", {{"dbOpen", {{"access", "write"}, {"status", "open"}}}}}}));
    }
  }
  // One question per dbOpen, nothing more.
  EXPECT_EQ(account.Requests().size(), static_cast<std::size_t>(kHung + 1));
  // The refusals' lines are printed as before (read from the service's output as it comes; a
  // line may follow the "errors: ..." of another request, which ends without a line end).
  auto refusals = [&] {
    int n = 0;
    for (const std::string& line : service.Proc().Lines()) {
      n += line.ends_with("No access no privilege granted");
    }
    return n;
  };
  until = std::chrono::steady_clock::now() + 10s;
  while (refusals() < kHung / 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(refusals(), kHung / 2);
}

}  // namespace
}  // namespace e2e
