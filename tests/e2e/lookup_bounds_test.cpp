// The account-service lookups of live connections: bounded, withdrawn with their connection,
// answered at the stop; a request's dbOpen fields bounded; and a replaced connection that never
// takes its user's seat in a party.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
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

// A mutation of n aliased dbOpen fields of the project.
std::string Opens(int n, const std::string& project) {
  std::string r = "mutation {";
  for (int i = 0; i < n; ++i) {
    r += " o" + std::to_string(i) + ": dbOpen(name: \"p\", uuid: \"" + project + "\") { status }";
  }
  return r + " }";
}

template <class F>
bool WaitUntil(F&& ok, std::chrono::seconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !ok();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t SeenOf(const testdb::AccountService& account, const std::string& user) {
  std::size_t n = 0;
  for (const auto& s : account.Requests()) n += s.target.ends_with("/" + user);
  return n;
}

// The first message of the reply's errors, or empty.
std::string FirstError(const value& reply) {
  if (!reply.is_object()) return {};
  const auto* data = reply.as_object().if_contains("json_data");
  const auto* errors = data && data->is_object() ? data->as_object().if_contains("errors") : nullptr;
  if (errors == nullptr || !errors->is_array() || errors->as_array().empty()) return {};
  return std::string(errors->as_array()[0].at("message").as_string());
}

// Small bounds: the questions at the account service never pass them, in all or of one user; a
// user's replaced connection has its questions withdrawn (its dbOpens answered at once, their
// connections closed, their turns handed on); the stop answers every question still pending.
TEST(LookupBoundsTest, LookupsStayWithinTheirBoundsGoWithTheirConnectionAndAreAnsweredAtTheStop) {
  if (!HavePostgres()) GTEST_SKIP() << "no PostgreSQL in the test environment";
  testdb::AccountService account;
  account.SetDefault({200, "", /*never=*/true});
  testdb::TempDir logs{"tolvane-session-logs-"};
  const std::string project = NewUser();  // any UUID: no lookup is ever answered
  CloudService service({{"project_privilege_endpoint", account.Endpoint()},
                        {"LOGDIR", logs.Path() + "/"},
                        // Longer than the test waits: only a withdrawal or the stop ends a question.
                        {"TOLVANE_PRIVILEGE_TIMEOUT", "300"},
                        {"TOLVANE_PRIVILEGE_LOOKUPS", "3"},
                        {"TOLVANE_PRIVILEGE_USER_LOOKUPS", "2"}});

  const std::string first = NewUser(), second = NewUser();
  auto a = std::make_unique<CloudClient>(service.Port(), service.Tls(), first);
  CloudClient b(service.Port(), service.Tls(), second);
  ASSERT_TRUE(a->Connect().ok());
  ASSERT_TRUE(b.Connect().ok());
  ASSERT_TRUE(a->Send("open", Opens(4, project)).ok());
  ASSERT_TRUE(WaitUntil([&] { return account.Open() == 2; }));
  ASSERT_TRUE(b.Send("open", Opens(4, project)).ok());
  ASSERT_TRUE(WaitUntil([&] { return account.Open() == 3; }));
  // Time for more to go out if they could.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(account.MostOpen(), 3);
  EXPECT_EQ(SeenOf(account, first), 2u);
  EXPECT_EQ(SeenOf(account, second), 1u);

  // The first user's newer connection replaces the older one (closed with 4000), whose
  // questions go at once: their connections close, and the freed turns pass to the second
  // user's questions.
  CloudClient again(service.Port(), service.Tls(), first);
  ASSERT_TRUE(again.Connect().ok());
  EXPECT_TRUE(WaitUntil([&] { return SeenOf(account, second) == 2 && account.Open() == 2; }))
      << SeenOf(account, second) << " " << account.Open();
  EXPECT_EQ(SeenOf(account, first), 2u);
  EXPECT_EQ(account.MostOpen(), 3);

  // The stop answers the second user's questions (on which its turn is parked, for 300 s) at
  // once: that turn ends, every session ends in order, and the service with them.
  ASSERT_EQ(::kill(service.Proc().Pid(), SIGTERM), 0);
  EXPECT_TRUE(service.Proc().WaitStatus(60s).has_value());
  std::size_t ended = 0;
  for (const std::string& line : service.Proc().Lines()) ended += line.find("RemoveSession ") != std::string::npos;
  EXPECT_EQ(ended, 3u);
}

// A request may hold 16 dbOpen fields: one with more is refused whole, asking nothing and
// holding no session worker, while another user's new session opens its project.
TEST(LookupBoundsTest, ARequestWithMoreThanSixteenOpensIsRefusedWhole) {
  if (!HavePostgres()) GTEST_SKIP() << "no PostgreSQL in the test environment";
  testdb::AccountService account;
  testdb::TempDir logs{"tolvane-session-logs-"};
  testdb::PostgresDatabases pg;
  const std::string project = pg.Create();
  ASSERT_FALSE(project.empty());
  CloudService service({{"project_privilege_endpoint", account.Endpoint()},
                        {"LOGDIR", logs.Path() + "/"},
                        {"TOLVANE_SESSION_THREADS", "2"}});
  const std::string user = NewUser(), bystanderUser = NewUser();
  account.Grant(user, project, "write");
  account.Grant(bystanderUser, project, "owner");
  CloudClient c(service.Port(), service.Tls(), user);
  ASSERT_TRUE(c.Connect().ok());

  value refused = c.Ask("many", Opens(17, project));
  ASSERT_TRUE(refused.is_object()) << c.LastText();
  EXPECT_EQ(refused.at("json_data"),
            (value{{"data", nullptr}, {"errors", {{{"message", "a request may hold at most 16 dbOpen fields"}}}}}));
  EXPECT_EQ(SeenOf(account, user), 0u);

  CloudClient bystander(service.Port(), service.Tls(), bystanderUser);
  ASSERT_TRUE(bystander.Connect().ok());
  value opened = bystander.Ask("open", OpenRequest(project));
  ASSERT_TRUE(opened.is_object()) << bystander.LastText();
  EXPECT_EQ(opened.at("json_data"), (value{{"data", {{"dbOpen", {{"access", "owner"}, {"status", "open"}}}}}}));

  // Sixteen run, each with its own answer.
  ASSERT_TRUE(c.Send("sixteen", Opens(16, project)).ok());
  for (;;) {
    value v = c.Next(60s);
    ASSERT_TRUE(v.is_object()) << c.LastText();
    if (v.at("msg_id") != "sixteen") continue;
    EXPECT_EQ(FirstError(v), "") << c.LastText();
    EXPECT_EQ(v.at("json_data").at("data").at("o15"), (value{{"status", "open"}}));
    break;
  }
  EXPECT_EQ(SeenOf(account, user), 16u);
}

// A user's older connection, whose dbOpen waits for its right, is replaced by a newer one that
// opens the same project: when the right comes, the older one does not take the seat, and its
// end leaves the newer one's seat alone.
TEST(LookupBoundsTest, AReplacedConnectionNeverTakesItsUsersSeat) {
  if (!HavePostgres()) GTEST_SKIP() << "no PostgreSQL in the test environment";
  testdb::AccountService account;
  testdb::TempDir logs{"tolvane-session-logs-"};
  testdb::PostgresDatabases pg;
  const std::string project = pg.Create();
  ASSERT_FALSE(project.empty());
  CloudService service({{"project_privilege_endpoint", account.Endpoint()},
                        {"LOGDIR", logs.Path() + "/"},
                        {"TOLVANE_PRIVILEGE_TIMEOUT", "120"}});
  const std::string memberUser = NewUser(), user = NewUser();
  account.Grant(memberUser, project, "owner");
  account.Grant(user, project, "write");

  CloudClient member(service.Port(), service.Tls(), memberUser);
  ASSERT_TRUE(member.Connect().ok());
  ASSERT_TRUE(member.Ask("open", OpenRequest(project)).is_object()) << member.LastText();
  // Every count the member sees from here on.
  std::vector<value> counts;
  std::vector<std::string> foreign;  // replies of others' requests that reached the member
  auto drain = [&](std::string_view until_id, std::chrono::milliseconds limit) {
    for (;;) {
      value v = member.Next(limit);
      if (!v.is_object()) return false;
      if (v.at("msg_id") == "i_0") {
        counts.push_back(v.at("json_data"));
      } else {
        foreign.emplace_back(v.at("msg_id").as_string());
        if (v.at("msg_id") == value(until_id)) return true;
      }
    }
  };

  account.HoldNext(1);
  CloudClient older(service.Port(), service.Tls(), user);
  ASSERT_TRUE(older.Connect().ok());
  ASSERT_TRUE(older.Send("old-open", OpenRequest(project)).ok());
  ASSERT_TRUE(WaitUntil([&] { return account.Waiting() == 1; }));

  std::size_t lines = service.Proc().LineCount();
  CloudClient newer(service.Port(), service.Tls(), user);
  ASSERT_TRUE(newer.Connect().ok());
  value opened = newer.Ask("new-open", OpenRequest(project));
  ASSERT_TRUE(opened.is_object()) << newer.LastText();
  EXPECT_EQ(opened.at("json_data"), (value{{"data", {{"dbOpen", {{"access", "write"}, {"status", "open"}}}}}}));
  ASSERT_TRUE(drain("new-open", 20s)) << member.LastText();

  // The first answer comes now. The older connection ends only after its parked dbOpen has run:
  // its end is the sign that the answer was used.
  account.Release();
  (void)older.Socket().Close(1000, "bye");
  ASSERT_NE(service.Proc().WaitForLine([](const std::string& l) { return l.find("RemoveSession ") != std::string::npos; }, 30s,
                                       lines),
            std::nullopt);

  // The newer connection is the member: its mutation reaches the party.
  value m = newer.Ask("m1", R"(mutation { groupCreateOrUpdate(id: 0, description: "g") { description } })");
  ASSERT_TRUE(m.is_object()) << newer.LastText();
  EXPECT_TRUE(drain("m1", 20s)) << member.LastText();
  EXPECT_EQ(counts, (std::vector<value>{value{{"connection_count", 2}}}));
  EXPECT_EQ(foreign, (std::vector<std::string>{"new-open", "m1"}));

  // And it gets the count when the member leaves.
  (void)member.Socket().Close(1000, "bye");
  for (;;) {
    value v = newer.Next(20s);
    ASSERT_TRUE(v.is_object()) << newer.LastText();
    if (v.at("msg_id") != "i_0") continue;
    EXPECT_EQ(v.at("json_data"), (value{{"connection_count", 1}}));
    break;
  }
}

}  // namespace
}  // namespace e2e
