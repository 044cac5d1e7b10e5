// Cloud start-up of the real binary: each required variable in its turn, the session database,
// the service log and the serving failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>
#include <sys/file.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
      // The service log is opened right after LOGFILE is read, before LOGDIR, the TLS files and
      // the port.
      const bool log_opened = name == "LOGDIR" || name == "TLS_CERT" || name == "TLS_KEY" || name == "PORT";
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

// A failure to serve ends with a status of its own, so that a supervisor restarts the service
// and a script sees it; the error is printed as before, and logged where people look.
TEST_F(CloudStartupTest, ServingFailuresPrintAndLogTheErrorAndEndWithStatusTwo) {
  CloudService taken;
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;  // part of the text printed after the start line
    int max_descriptors = 0;
  };
  const std::vector<Case> cases = {
      {"certificate missing", {{"TLS_CERT", dir_.File("nothing.pem")}}, "nothing.pem"},
      {"key missing", {{"TLS_KEY", dir_.File("nothing-key.pem")}}, "nothing-key.pem"},
      {"key of another certificate", {{"TLS_KEY", MakeCert(other_.Path()).key}}, "key values mismatch"},
      {"port not a number", {{"PORT", "https"}}, "https"},
      {"port out of range", {{"PORT", "70000"}}, "70000"},
      {"port in use", {{"PORT", std::to_string(taken.Port())}}, std::to_string(taken.Port())},
      // Enough for the start's checks and databases, too few for the server's threads.
      {"too few descriptors", {}, "Too many open files", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.File("service.log"));
    Service s(dir_.Path(), Env(c.env), c.max_descriptors);
    ASSERT_EQ(s.WaitExit(30s), std::optional<int>(2)) << s.Stderr();
    std::string out = Joined(s);
    auto start = out.find("Tolvane service is running on port ");
    ASSERT_NE(start, std::string::npos) << out;
    std::string after = out.substr(out.find('\n', start) + 1);
    EXPECT_NE(after.find(c.error), std::string::npos) << after;
    // The error is a line of its own: what a supervisor prints next starts on the next line.
    EXPECT_FALSE(s.LastLineUnended()) << after;
    // The same text as one dated entry on standard error and in the service log.
    const std::string printed = after.substr(0, after.find('\n'));
    const std::regex entry("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} [^\n]*" + std::regex_replace(c.error, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
    std::string err = StderrMatching(s, entry);
    EXPECT_TRUE(std::regex_search(err, entry)) << err;
    EXPECT_NE(err.find(printed), std::string::npos) << err;
    std::ifstream log(dir_.File("service.log"));
    std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::regex_search(logged, entry)) << logged;
  }
}

// The directory of the session logs is checked at start, not at the first live session.
TEST_F(CloudStartupTest, ASessionLogDirectoryThatCannotBeUsedRefusesTheStart) {
  { std::ofstream(dir_.File("plain-file")) << "x"; }
  struct Case {
    std::string logdir;
    std::string directory;  // as the line names it
    const char* why;
  };
  const std::vector<Case> cases = {
      {dir_.File("missing") + "/", dir_.File("missing"), "which does not exist."},
      {dir_.File("missing/session-"), dir_.File("missing"), "which does not exist."},
      {dir_.File("plain-file") + "/", dir_.File("plain-file"), "which is not a directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logdir);
    Service s(dir_.Path(), Env({{"LOGDIR", c.logdir}}));
    ASSERT_EQ(s.WaitExit(30s), std::optional<int>(1)) << s.Stderr();
    Drain(s);
    auto lines = s.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "LOGDIR is \"" + c.logdir + "\": the session logs go into the directory \"" +
                                c.directory + "\", " + c.why);
    for (const auto& l : lines) EXPECT_EQ(l.find("Tolvane service is running"), std::string::npos);
  }
}

// A directory that exists, given with or without a file-name prefix, or the working directory
// itself (no "/" at all), lets the service start.
TEST_F(CloudStartupTest, UsableSessionLogDirectoriesLetTheServiceStart) {
  std::filesystem::create_directory(dir_.File("sessions"));
  for (const std::string& logdir : {dir_.File("sessions") + "/", dir_.File("sessions/s-"), std::string("session-")}) {
    SCOPED_TRACE(logdir);
    CloudService s({{"LOGDIR", logdir}});
    EXPECT_EQ(s.Request("GET", "/v1/healthcheck").status, 200);
  }
}

// Uploads and downloads need "temp-projects" in the working directory: it is made at start,
// for the owner only, and a file in its place refuses the start.
TEST_F(CloudStartupTest, TheDirectoryOfUploadsIsMadeAtStart) {
  {
    CloudService s;
    const std::string temp = s.Dir() + "/temp-projects";
    ASSERT_TRUE(std::filesystem::is_directory(temp));
    EXPECT_EQ(std::filesystem::status(temp).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  { std::ofstream(dir_.File("temp-projects")) << "not a directory"; }
  Service s(dir_.Path(), Env({}));
  ASSERT_EQ(s.WaitExit(30s), std::optional<int>(1)) << s.Stderr();
  Drain(s);
  ASSERT_FALSE(s.Lines().empty());
  EXPECT_EQ(s.Lines().back(), "\"temp-projects\" in the working directory must be a directory for uploads and downloads.");
}

// Files of uploads and downloads that a killed process left in "temp-projects" are removed at
// start, with the journals beside them; a file that a running process holds (another instance in
// the same working directory) stays, and so do files of other names.
TEST_F(CloudStartupTest, TheFilesAnEarlierProcessLeftInTheDirectoryOfUploadsAreRemovedAtStart) {
  const std::string temp = dir_.File("temp-projects");
  ASSERT_TRUE(std::filesystem::create_directory(temp));
  for (const char* name : {"file-123.tvn", "file-123.tvn-journal", "file-456.tvn-journal", "file-789.tvn", "notes.txt"}) {
    std::ofstream(temp + "/" + name) << "left";
  }
  const int held = ::open((temp + "/file-789.tvn").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Service s(dir_.Path(), Env({}));
  ASSERT_TRUE(s.WaitForLine([](const std::string& l) { return l.find("Tolvane service is running") != std::string::npos; },
                            30s))
      << s.Stderr();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(temp)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"file-789.tvn", "notes.txt"}));
  ::close(held);
}

}  // namespace
}  // namespace e2e
