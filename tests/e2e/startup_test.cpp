// Start-up of the binary: the mode from LOCAL, the "Port:" line and the port announcer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

#include "client.hpp"
#include "service.hpp"
#include "support/result.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

bool IsPortLine(const std::string& l) { return l.rfind("Port: ", 0) == 0; }

TEST(StartupTest, LocalValuesOfLOCALServeOnALoopbackPort) {
  for (const char* value : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(value);
    TempDir dir;
    Service s(dir.Path(), {{"LOCAL", value}, {"PGUSER", std::nullopt}});
    auto first = s.WaitForLine([](const std::string&) { return true; }, 20s);
    ASSERT_TRUE(first.has_value()) << s.Stderr();
    std::string line = s.Lines()[0];
    ASSERT_TRUE(std::regex_match(line, std::regex("Port: [0-9]+"))) << line;
    uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(6)));
    net::HttpClient http("127.0.0.1", port);
    net::HttpReply reply;
    ASSERT_OK(http.Get("/nowhere", reply));
    EXPECT_EQ(reply.status, 404);
  }
}

TEST(StartupTest, OtherValuesOfLOCALChooseCloudMode) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("yes"), std::optional<std::string>("TRUE "),
                                           std::optional<std::string>("2")}) {
    SCOPED_TRACE(value.value_or("(unset)"));
    TempDir dir;
    Service s(dir.Path(), {{"LOCAL", value}});
    EXPECT_EQ(s.WaitExit(20s), std::optional<int>(1));
    auto lines = s.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Port:", 0), std::string::npos);
    // Cloud start-up stops at the first of its required variables that is missing.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("[A-Za-z_]+ is not set in current environment\\.")))
        << lines[0];
  }
}

TEST(StartupTest, DotEnvOfTheWorkingDirectoryCanChooseLocalMode) {
  TempDir dir;
  std::ofstream(dir.File(".env")) << "LOCAL=true\n";
  Service s(dir.Path(), {});
  auto first = s.WaitForLine([](const std::string&) { return true; }, 20s);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(IsPortLine(s.Lines()[0])) << s.Lines()[0];

  // The environment wins over the file.
  TempDir dir2;
  std::ofstream(dir2.File(".env")) << "LOCAL=1\n";
  Service cloud(dir2.Path(), {{"LOCAL", "no"}});
  EXPECT_EQ(cloud.WaitExit(20s), std::optional<int>(1));
}

// One line of ".env" that cannot be read costs that line only, and is named with its file and
// line on standard error; standard output still begins with the "Port:" line.
TEST(StartupTest, AMalformedDotEnvLineIsNamedAndTheOthersStillCount) {
  TempDir dir;
  std::ofstream(dir.File(".env")) << "# settings\nTOLVANE_MAX_WORKERS=4\nthis is not an assignment\nLOCAL=1\n";
  Service s(dir.Path(), {});
  auto first = s.WaitForLine([](const std::string&) { return true; }, 20s);
  ASSERT_TRUE(first.has_value()) << s.Stderr();
  EXPECT_TRUE(IsPortLine(s.Lines()[0])) << s.Lines()[0];
  const std::regex named("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\S*/\\.env:3: line skipped: expected NAME=VALUE\n");
  std::string err;
  for (int i = 0; i < 200 && !std::regex_search(err = s.Stderr(), named); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::regex_search(err, named)) << err;
}

// A LOCAL that chooses cloud mode without meaning to is explained before the first missing
// cloud variable; the usual values of either mode say nothing.
TEST(StartupTest, AValueOfLOCALThatIsNoModeIsExplained) {
  const struct {
    const char* value;
    bool explained;
  } cases[] = {{"yes", true}, {"local", true}, {"false", false}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    Service s(dir.Path(), {{"LOCAL", c.value}});
    ASSERT_EQ(s.WaitExit(20s), std::optional<int>(1));
    const std::string note = std::string("LOCAL is \"") + c.value +
                             "\", which does not choose local mode: starting in cloud mode. Local mode needs LOCAL "
                             "to be one of 1, t, T, TRUE, true, True.";
    EXPECT_EQ(s.Stderr().find(note) != std::string::npos, c.explained) << s.Stderr();
  }
}

// The service's optional settings have defaults: one that is unset prints nothing, not the line
// that means a missing required variable.
TEST(StartupTest, UnsetOptionalSettingsPrintNothing) {
  TempDir dir;
  auto s = Service::Local(dir.Path(), {{"TOLVANE_ALLOWED_HOSTS", std::nullopt}, {"TOLVANE_ALLOWED_ORIGINS", ""}});
  // The lists are read when a request with a foreign Host, and one with a foreign Origin, come.
  for (const char* header : {"Host", "Origin"}) {
    net::HttpClient http("127.0.0.1", s->Port());
    net::Headers h;
    h.Add(header, std::string(header) == "Host" ? "elsewhere.example" : "https://elsewhere.example");
    net::HttpReply reply;
    ASSERT_OK(http.Do("GET", "/v1/projects/json", h, "", reply));
    EXPECT_EQ(reply.status, 403) << header;
  }
  LiveClient(s->Port()).Ask("{ __typename }");  // a line printed after the request's
  for (const auto& l : s->Lines()) EXPECT_EQ(l.find("is not set in current environment"), std::string::npos) << l;
}

std::string EnvironmentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all;
}

// The service runs as it was started: it never executes itself again with settings of its own
// in the environment (the allocator's settings are in the program), and keeps whatever glibc
// tunables its starter gave.
TEST(StartupTest, TheProcessKeepsTheEnvironmentItWasStartedWith) {
  const std::optional<std::string> cases[] = {std::nullopt, "glibc.malloc.hugetlb=0"};
  for (const auto& given : cases) {
    SCOPED_TRACE(given.value_or("(unset)"));
    TempDir dir;
    Service s(dir.Path(), {{"LOCAL", "1"}, {"GLIBC_TUNABLES", given}});
    auto first = s.WaitForLine(IsPortLine, 20s);
    ASSERT_TRUE(first.has_value()) << s.Stderr();
    std::string env = EnvironmentOf(s.Pid());
    std::string entry;
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      std::string one = env.substr(at, end - at);
      if (one.rfind("GLIBC_TUNABLES=", 0) == 0) entry = one;
      at = end + 1;
    }
    EXPECT_EQ(entry, given ? "GLIBC_TUNABLES=" + *given : "");
  }
}

// A service that cannot make its listener ends with the status of a start that cannot serve,
// its reason on standard error, rather than aborting or announcing a port nobody serves. Too
// few descriptors is the failure a test can cause; its reason comes from whichever of the
// service's first descriptors is refused.
TEST(StartupTest, TooFewDescriptorsToServeEndWithStatusTwo) {
  for (int limit : {6, 10, 14}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    Service s(dir.Path(), {{"LOCAL", "1"}}, limit);
    auto status = s.WaitStatus(20s);
    ASSERT_TRUE(status.has_value()) << "still running; stderr: " << s.Stderr();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "; stderr: " << s.Stderr();
    EXPECT_EQ(WEXITSTATUS(*status), 2) << s.Stderr();
    EXPECT_NE(s.Stderr().find("listen tcp localhost:0: "), std::string::npos) << s.Stderr();
    for (const auto& l : s.Lines()) EXPECT_FALSE(IsPortLine(l)) << l;
  }
}

TEST(StartupTest, TheAnnouncerStopsOnceAConnectionIsOpenAtATick) {
  TempDir dir;
  auto s = Service::Local(dir.Path());
  std::string port = std::to_string(s->Port());
  // Announcements: the port, the time, the monotonic reading.
  auto second = s->WaitForLine(IsPortLine, 20s, 1);
  ASSERT_TRUE(second.has_value());
  std::string line = s->Lines()[*second];
  EXPECT_TRUE(std::regex_match(line, std::regex("Port: " + port +
                                                " \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{9} [+-]\\d{4} \\S+ m=\\+\\d+\\.\\d{9}")))
      << line;

  auto countAnnouncements = [&] {
    auto lines = s->Lines();
    return std::count_if(lines.begin() + 1, lines.end(), IsPortLine);
  };
  {
    LiveClient c(s->Port());
    c.Ask("{ __typename }");  // the session runs from here on
    std::this_thread::sleep_for(2500ms);  // at least one tick with the session open
    auto stopped = countAnnouncements();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(countAnnouncements(), stopped);
  }
  // Stopped for good, also after the connection ended.
  auto after = countAnnouncements();
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(countAnnouncements(), after);
}

}  // namespace
}  // namespace e2e
