// Start-up of the binary: the mode from LOCAL, the "Port:" line and the port announcer.
#include <gtest/gtest.h>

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
