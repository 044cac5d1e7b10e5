// The service's writers: the exact bytes of the service log and of standard output.
#include "utils/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempPath(const char* name) { return "/tmp/tolvane-log-test-" + std::to_string(::getpid()) + "-" + name; }

// Standard output sent to a file while the object lives.
class CaptureStdout {
 public:
  CaptureStdout() : path_(TempPath("stdout")) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CaptureStdout() {
    Restore();
    std::remove(path_.c_str());
  }
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST(LogTest, StandardOutputGetsTheTextAsItIs) {
  CaptureStdout out;
  utils::Print("Port: ");
  utils::PrintLine("4242");
  utils::Print("");
  utils::PrintLine("");
  utils::PrintLine("{braces} %s %v");
  utils::Print("no line end");
  EXPECT_EQ(out.Text(), "Port: 4242\n\n{braces} %s %v\nno line end");
}

TEST(LogTest, EachEntryHasThePrefixAndOneLineEnd) {
  const std::string path = TempPath("service.log");
  std::remove(path.c_str());
  {
    std::ofstream earlier(path);
    earlier << "kept\n";
  }
  ASSERT_TRUE(utils::OpenServiceLog(path).ok());
  utils::Log("plain");
  utils::Log("ends with a line end\n");
  utils::Log("two\n\n");
  utils::Log("");
  utils::Log("{} %v");
  utils::CloseServiceLog();
  utils::Log("to standard error, not the file");

  const std::string prefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  const std::regex want("kept\n" + prefix + "plain\n" + prefix + "ends with a line end\n" + prefix + "two\n\n" +
                        prefix + "\n" + prefix + R"(\{\} %v)" + "\n");
  const std::string text = ReadFile(path);
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  std::remove(path.c_str());
}

TEST(LogTest, ServiceLogIsCreatedWithTheUsualPermissions) {
  const std::string path = TempPath("created.log");
  std::remove(path.c_str());
  const mode_t old = ::umask(022);
  auto opened = utils::OpenServiceLog(path);
  ::umask(old);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  utils::CloseServiceLog();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::remove(path.c_str());

  auto missing = utils::OpenServiceLog("/nonexistent-dir/service.log");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open /nonexistent-dir/service.log: No such file or directory");
}


// Standard output to a pipe, as the desktop application reads it: the short lines of many
// threads and the long ones (a whole result, past the pipe's atomic size) stay whole and each
// thread's lines keep their order. Run in a fresh process, so that standard output is a pipe
// from its first use.
constexpr int kPipeThreads = 8;
constexpr int kPipeLines = 300;
constexpr std::size_t kLongLine = 100000;

TEST(LogPipeChild, WritesLines) {
  if (std::getenv("TOLVANE_LOG_PIPE_CHILD") == nullptr) GTEST_SKIP() << "run by LogTest.PipeLinesStayWholeAndInOrder";
  std::vector<std::thread> threads;
  for (int t = 0; t < kPipeThreads; ++t) {
    threads.emplace_back([t] {
      const std::string big(kLongLine, static_cast<char>('a' + t));
      for (int i = 0; i < kPipeLines; ++i) {
        if (i % 50 == 7) {
          utils::PrintParts({"L|", big, "\n"});
        } else {
          std::string n = std::to_string(t) + " " + std::to_string(i);
          utils::PrintParts({"S|", n, "\n", "S|", n, " second\n"});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(LogTest, PipeLinesStayWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("TOLVANE_LOG_PIPE_CHILD", "1", 1);
    ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=LogPipeChild.WritesLines", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out.substr(0, 2000);

  std::vector<int> next(kPipeThreads, 0);
  std::vector<bool> second(kPipeThreads, false);
  int longs = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(out.data() + pos, end - pos);
    pos = end + 1;
    if (line.rfind("L|", 0) == 0) {
      ASSERT_EQ(line.size(), kLongLine + 2) << "a long line was split";
      ASSERT_EQ(line.find_first_not_of(line[2], 2), std::string_view::npos) << "a long line was mixed";
      ++longs;
      continue;
    }
    if (line.rfind("S|", 0) != 0) continue;  // the test runner's own lines
    int t = 0, i = 0;
    char more[16] = {};
    std::string text(line.substr(2));
    int got = std::sscanf(text.c_str(), "%d %d %15s", &t, &i, more);
    ASSERT_GE(got, 2) << text;
    ASSERT_TRUE(t >= 0 && t < kPipeThreads) << text;
    if (!second[t]) {
      ASSERT_EQ(got, 2) << "the two lines of one write were parted: " << text;
      ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
      second[t] = true;
    } else {
      ASSERT_EQ(got, 3) << "the two lines of one write were parted: " << text;
      ASSERT_EQ(i, next[t]) << text;
      second[t] = false;
      ++next[t];
      while (next[t] % 50 == 7) ++next[t];
    }
  }
  EXPECT_EQ(longs, kPipeThreads * (kPipeLines / 50));
  for (int t = 0; t < kPipeThreads; ++t) EXPECT_EQ(next[t], kPipeLines) << "thread " << t;
}

}  // namespace
