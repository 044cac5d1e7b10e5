// Cloud start-up of the real binary: each required variable in its turn, the session database,
// the service log and the serving failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "cloud.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class CloudStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePostgres()) GTEST_SKIP() << "no PostgreSQL in the test environment";
    cert_ = MakeCert(dir_.Path());
  }
  std::map<std::string, std::optional<std::string>> Env(const std::map<std::string, std::optional<std::string>>& o) {
    std::map<std::string, std::optional<std::string>> env;
    for (auto& [k, v] : CloudEnv(dir_.Path(), cert_, FreePort())) env[k] = v;
    for (const auto& [k, v] : o) env[k] = v;
    return env;
  }
  // After the exit: waits until the output has been read to its end.
  static void Drain(const Service& s) {
    s.WaitForLine([](const std::string&) { return false; }, 10s);
  }
  // Standard error once it matches re (its reader may lag behind the exit), or as it stands.
  static std::string StderrMatching(const Service& s, const std::regex& re) {
    for (int i = 0; i < 200; ++i) {
      std::string err = s.Stderr();
      if (std::regex_search(err, re)) return err;
      std::this_thread::sleep_for(10ms);
    }
    return s.Stderr();
  }
  std::string Joined(const Service& s) {
    Drain(s);
    std::string all;
    for (const auto& l : s.Lines()) all += l + "\n";
    return all;
  }
  TempDir dir_;
  TempDir other_;
  TestCert cert_;
};

TEST_F(CloudStartupTest, EachMissingVariableEndsTheProcessAtItsStep) {
  const auto order = CloudEnv(dir_.Path(), cert_, 1);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& name = order[i].first;
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
      SCOPED_TRACE(name + (value ? " empty" : " unset"));
      std::filesystem::remove(dir_.File("service.log"));
      Service s(dir_.Path(), Env({{name, value}}));
      ASSERT_EQ(s.WaitExit(30s), std::optional<int>(1)) << s.Stderr();
      Drain(s);
      auto lines = s.Lines();
      ASSERT_FALSE(lines.empty()) << s.Stderr();
      EXPECT_EQ(lines.back(), name + " is not set in current environment.");
      // Only the start line may come before: nothing is announced or served earlier.
      for (const auto& l : lines) EXPECT_EQ(l.find("Tolvane service is running"), std::string::npos);
      // The service log is opened right after LOGFILE is read, before the TLS files and the port.
      const bool log_opened = name == "TLS_CERT" || name == "TLS_KEY" || name == "PORT";
      EXPECT_EQ(std::filesystem::exists(dir_.File("service.log")), log_opened);
    }
  }
}

TEST_F(CloudStartupTest, UnreachableSessionDatabaseEndsTheProcess) {
  Service s(dir_.Path(), Env({{"session_db_port", std::to_string(FreePort())}}));
  ASSERT_EQ(s.WaitExit(30s), std::optional<int>(1));
  const std::regex expected(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Unable to open session DB:\S)");
  std::string err = StderrMatching(s, expected);
  EXPECT_TRUE(std::regex_search(err, expected)) << err;
  // Nothing after it ran: the keys were not asked for, no log file was made.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("service.log")));
}

// The registry database that PROJECTDB names must open: otherwise the error is printed and the
// process ends before any later step.
TEST_F(CloudStartupTest, UnopenableRegistryEndsTheProcess) {
  Service s(dir_.Path(), Env({{"PROJECTDB", "no_such_registry_database"}}));
  ASSERT_EQ(s.WaitExit(30s), std::optional<int>(1));
  Drain(s);
  auto lines = s.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("no_such_registry_database"), std::string::npos) << lines.back();
  EXPECT_FALSE(std::filesystem::exists(dir_.File("service.log")));
}

// The keys are read after the session database was opened and its table made; a start that
// finds the table already there says nothing about it.
TEST_F(CloudStartupTest, KeysComeAfterTheSessionTableAndARestartIsQuiet) {
  Service s(dir_.Path(), Env({{"TOKEN_VERIFY_KEY", std::nullopt}}));
  ASSERT_EQ(s.WaitExit(30s), std::optional<int>(1));
  Drain(s);
  EXPECT_EQ(s.Lines().back(), "TOKEN_VERIFY_KEY is not set in current environment.");
  Service again(dir_.Path(), Env({{"TOKEN_VERIFY_KEY", std::nullopt}}));
  ASSERT_EQ(again.WaitExit(30s), std::optional<int>(1));
  Drain(again);
  EXPECT_EQ(again.Stderr(), "");
}

TEST_F(CloudStartupTest, UnopenableServiceLogEndsTheProcess) {
  Service s(dir_.Path(), Env({{"LOGFILE", dir_.File("no-such-dir/service.log")}}));
  ASSERT_EQ(s.WaitExit(30s), std::optional<int>(1));
  const std::regex expected(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error opening file: .*no-such-dir)");
  std::string err = StderrMatching(s, expected);
  EXPECT_TRUE(std::regex_search(err, expected)) << err;
}

TEST_F(CloudStartupTest, ServiceLogIsAppendedTo) {
  std::filesystem::remove(dir_.File("service.log"));
  {
    std::ofstream(dir_.File("service.log")) << "earlier entry\n";
  }
  std::filesystem::permissions(dir_.File("service.log"), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write);
  Service s(dir_.Path(), Env({{"PORT", std::nullopt}}));
  ASSERT_EQ(s.WaitExit(30s), std::optional<int>(1));
  std::ifstream in(dir_.File("service.log"));
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "earlier entry");
  // An existing file keeps its permissions.
  EXPECT_EQ(std::filesystem::status(dir_.File("service.log")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(CloudStartupTest, ServingFailuresPrintTheErrorAndEndWithStatusZero) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    const char* error;  // part of the text printed after the start line
  };
  const std::vector<Case> cases = {
      {"certificate missing", {{"TLS_CERT", dir_.File("nothing.pem")}}, "nothing.pem"},
      {"key missing", {{"TLS_KEY", dir_.File("nothing-key.pem")}}, "nothing-key.pem"},
      {"key of another certificate", {{"TLS_KEY", MakeCert(other_.Path()).key}}, "key values mismatch"},
      {"port not a number", {{"PORT", "https"}}, "https"},
      {"port out of range", {{"PORT", "70000"}}, "70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(dir_.Path(), Env(c.env));
    ASSERT_EQ(s.WaitExit(30s), std::optional<int>(0)) << s.Stderr();
    std::string out = Joined(s);
    auto start = out.find("Tolvane service is running on port ");
    ASSERT_NE(start, std::string::npos) << out;
    std::string after = out.substr(out.find('\n', start) + 1);
    EXPECT_NE(after.find(c.error), std::string::npos) << after;
  }
}

TEST_F(CloudStartupTest, PortInUseIsAServingFailure) {
  CloudService first;
  Service s(dir_.Path(), Env({{"PORT", std::to_string(first.Port())}}));
  ASSERT_EQ(s.WaitExit(30s), std::optional<int>(0)) << s.Stderr();
  EXPECT_NE(Joined(s).find("Tolvane service is running on port " + std::to_string(first.Port())), std::string::npos);
}

}  // namespace
}  // namespace e2e
