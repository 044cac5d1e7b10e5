// Project files whose writes never end: such a write stops when its client leaves, and the
// service's end stays bounded even while a write runs that nothing inside the engine can stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "cloud.hpp"
#include "cloud_live.hpp"
#include "service.hpp"
#include "support/account_service.hpp"
#include "support/craft.hpp"
#include "support/databases.hpp"
#include "support/result.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The one value `sql` gives on the file at `path`, read by a handle of another program.
std::string ReadText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  std::string text;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(stmt, 0);
    text = t ? reinterpret_cast<const char*>(t) : "";
  } else {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return text;
}

// tbl_level as the service made it, with a CHECK whose one call takes many minutes: a match of
// a 50,000-character pattern against a 6 MB text. The engine runs it as one step of the insert,
// so neither the progress handler nor an interrupt reaches it before it returns.
void AddCostlyCheck(const std::string& path) {
  std::string create = ReadText(path, "SELECT sql FROM sqlite_master WHERE name = 'tbl_level'");
  const std::size_t close = create.rfind(')');
  ASSERT_NE(close, std::string::npos) << create;
  create.insert(close,
                ", CHECK (like('%' || replace(hex(zeroblob(24999)), '0', 'a') || 'b', "
                "replace(hex(zeroblob(3000000)), '0', 'a')) = 0)");
  testdb::CraftExec(path, {"DROP TABLE tbl_level", create});
}

bool Open(LiveClient& live, const std::string& path) {
  bj::value opened = live.Ask(R"(mutation { dbOpen(name: ")" + path + R"(", uuid: "") { status } })");
  EXPECT_EQ(bj::serialize(opened), R"({"data":{"dbOpen":{"status":"open"}}})");
  return bj::serialize(opened) == R"({"data":{"dbOpen":{"status":"open"}}})";
}

// A file a user was sent may carry a trigger that never ends (an endless recursive query under
// the insert of one group): the write it holds stops once its client has left. Another
// client's write of the file then goes through (the file's write lock is free again), and
// nothing of the stopped write is in the file.
TEST(EndlessWriteTest, AWriteWhoseTriggerNeverEndsStopsWhenItsClientLeaves) {
  TempDir dir;
  const std::string path = dir.File("trigger.tvn");
  testdb::CraftProject(path, {"CREATE TRIGGER endless AFTER INSERT ON tbl_level WHEN NEW.levelDescription = 'endless' "
                              "BEGIN SELECT count(*) FROM (WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL "
                              "SELECT x + 1 FROM r) SELECT x FROM r); END"});
  auto s = Service::Local(dir.Path());
  {
    LiveClient leaver(s->Port());
    ASSERT_TRUE(Open(leaver, path));
    ASSERT_OK(leaver.Socket().WriteText(
        Frame("endless", R"(mutation { groupCreateOrUpdate(id: 9, description: "endless") { id } })")));
    // The service prints a frame's msg_id just before it runs it.
    ASSERT_TRUE(s->WaitForLine([](const std::string& l) { return l == "endless"; }, 30s).has_value());
  }
  LiveClient other(s->Port());
  ASSERT_TRUE(Open(other, path));
  bj::value written = other.Ask(R"(mutation { groupCreateOrUpdate(id: 5, description: "sent") { id description } })");
  EXPECT_EQ(bj::serialize(written), R"({"data":{"groupCreateOrUpdate":{"description":"sent","id":5}}})");
  EXPECT_EQ(ReadText(path, "SELECT group_concat(level) FROM tbl_level"), "5");
  EXPECT_EQ(ReadText(path, "PRAGMA integrity_check"), "ok");
}

// SIGTERM while a write runs that cannot be stopped: the process ends by the signal once the
// grace has passed or at a second signal (the grace then set far beyond any wait of the test),
// and the file is whole, without the write nobody was told of.
TEST(EndlessWriteTest, AServiceStoppedWhileAWriteRunsEndsAndTheFileStaysWhole) {
  struct Case {
    const char* name;
    const char* grace;
    bool second_signal;
  };
  const Case cases[] = {
      {"one SIGTERM, the grace runs out", "1", false},
      {"a second SIGTERM", "3600", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("costly.tvn");
    testdb::CraftProject(path, {});
    AddCostlyCheck(path);
    auto s = Service::Local(dir.Path(), {{"TOLVANE_STOP_GRACE", c.grace}});
    LiveClient live(s->Port());
    ASSERT_TRUE(Open(live, path));
    ASSERT_OK(live.Socket().WriteText(
        Frame("costly", R"(mutation { groupCreateOrUpdate(id: 9, description: "never told") { id } })")));
    // The service prints a frame's msg_id just before it runs it.
    ASSERT_TRUE(s->WaitForLine([](const std::string& l) { return l == "costly"; }, 30s).has_value());
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(kill(s->Pid(), SIGTERM), 0);
    if (c.second_signal) {
      // Two signals sent together would be taken as one: the second goes once the first is.
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (s->Stderr().find("stopping on SIGTERM") == std::string::npos &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_NE(s->Stderr().find("stopping on SIGTERM"), std::string::npos) << s->Stderr();
      ASSERT_EQ(kill(s->Pid(), SIGTERM), 0);
    }
    // Generous, only so that a service that does not end fails the test instead of hanging it.
    std::optional<int> status = s->WaitStatus(60s);
    ASSERT_TRUE(status.has_value()) << "still running; stderr: " << s->Stderr();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status << "; stderr: " << s->Stderr();
    EXPECT_NE(s->Stderr().find(c.second_signal ? "a second signal" : "did not end within"), std::string::npos)
        << s->Stderr();
    EXPECT_EQ(ReadText(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(ReadText(path, "SELECT count(*) FROM tbl_level"), "0");
  }
}

// The same bound holds for a turn parked on an account service that does not answer (its
// question would wait far longer than the test): SIGTERM ends the cloud service all the same.
TEST(EndlessWriteTest, ACloudServiceStoppedWhileADbOpenWaitsForTheAccountServiceEnds) {
  if (!HavePostgres()) GTEST_SKIP() << "no PostgreSQL in the test environment";
  testdb::AccountService account;
  testdb::TempDir logs{"tolvane-session-logs-"};
  testdb::PostgresDatabases pg;
  const std::string project = pg.Create();
  ASSERT_FALSE(project.empty());
  CloudService service({{"project_privilege_endpoint", account.Endpoint()},
                        {"LOGDIR", logs.Path() + "/"},
                        {"TOLVANE_PRIVILEGE_TIMEOUT", "600"},
                        {"TOLVANE_STOP_GRACE", "1"}});
  const std::string user = NewUser();
  account.Grant(user, project, "owner");
  account.Hold();
  CloudClient client(service.Port(), service.Tls(), user);
  ASSERT_TRUE(client.Connect().ok());
  ASSERT_TRUE(client.Send("open", OpenRequest(project)).ok());
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (account.Waiting() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(account.Waiting(), 1);
  ASSERT_EQ(kill(service.Proc().Pid(), SIGTERM), 0);
  std::optional<int> status = service.Proc().WaitStatus(60s);
  ASSERT_TRUE(status.has_value()) << "still running; stderr: " << service.Proc().Stderr();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  account.Release();
}

}  // namespace
}  // namespace e2e
