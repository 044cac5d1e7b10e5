// The service's writers: the exact bytes of the service log and of standard output.
#include "utils/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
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
// thread's lines keep their order, also when the reader falls behind and the lines that wait
// for it pass what the printer gathers. Run in a fresh process, so that standard output is a
// pipe from its first use.
constexpr int kPipeThreads = 8;
constexpr std::size_t kLongLine = 100000;

struct PipeLoad {
  int lines;      // per thread
  int long_every; // every this many lines, one long line
  std::size_t pad;  // bytes added to each thread's second short line
  int reader_delay_ms;
};

PipeLoad PipeLoadOf(std::string_view mode) {
  if (mode == "backlog") return {4000, 1000, 300, 300};
  return {300, 50, 0, 0};
}

TEST(LogPipeChild, WritesLines) {
  const char* mode = std::getenv("TOLVANE_LOG_PIPE_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "run by LogTest.PipeLinesStayWholeAndInOrder";
  const PipeLoad load = PipeLoadOf(mode);
  std::vector<std::thread> threads;
  for (int t = 0; t < kPipeThreads; ++t) {
    threads.emplace_back([t, load] {
      const std::string big(kLongLine, static_cast<char>('a' + t));
      const std::string pad(load.pad, 'p');
      for (int i = 0; i < load.lines; ++i) {
        if (i % load.long_every == 7) {
          std::string n = std::to_string(t) + " " + std::to_string(i) + "|";
          utils::PrintParts({"L|", n, big, "\n"});
        } else {
          std::string n = std::to_string(t) + " " + std::to_string(i);
          utils::PrintParts({"S|", n, "\n", "S|", n, " second", pad, "\n"});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

// Runs one LogPipeChild test in a fresh process with its standard output on a pipe, in `mode`,
// and reads the pipe whole once `reader_delay` has passed. Returns what was read, and whether
// the process ended with status 0.
struct PipeRun {
  std::string out;
  bool ok = false;
};
PipeRun RunPipeChild(const std::string& mode, const char* filter, std::chrono::milliseconds reader_delay) {
  PipeRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  pid_t child = ::fork();
  if (child < 0) return run;
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("TOLVANE_LOG_PIPE_CHILD", mode.c_str(), 1);
    const std::string arg = std::string("--gtest_filter=") + filter;
    ::execl("/proc/self/exe", "/proc/self/exe", arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::this_thread::sleep_for(reader_delay);
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// A thread's line that waits for another thread's write under way is not lost when the process
// ends right after it: the other thread is blocked on a full pipe when the line is printed.
TEST(LogPipeChild, EndsWhileAnotherThreadWrites) {
  const char* mode = std::getenv("TOLVANE_LOG_PIPE_CHILD");
  if (mode == nullptr || std::string_view(mode) != "exit") GTEST_SKIP() << "run by LogTest.ALineGatheredBeforeTheEndIsWritten";
  std::thread([] {
    const std::string chunk(10000, 'x');
    for (;;) utils::PrintLine(chunk);
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  utils::PrintLine("LAST LINE");
  std::exit(0);
}

TEST(LogTest, ALineGatheredBeforeTheEndIsWritten) {
  // The reader comes late: the printing thread is blocked on the full pipe meanwhile.
  PipeRun run = RunPipeChild("exit", "LogPipeChild.EndsWhileAnotherThreadWrites", std::chrono::milliseconds(500));
  ASSERT_TRUE(run.ok);
  EXPECT_NE(run.out.find("\nLAST LINE\n"), std::string::npos) << "the last line was lost";
}

TEST(LogTest, PipeLinesStayWholeAndInOrder) {
  for (std::string mode : {"quick", "backlog"}) {
    SCOPED_TRACE(mode);
    const PipeLoad load = PipeLoadOf(mode);
    // A reader that comes late: the writers find the pipe full and their lines pile up.
    PipeRun run = RunPipeChild(mode, "LogPipeChild.WritesLines", std::chrono::milliseconds(load.reader_delay_ms));
    const std::string& out = run.out;
    ASSERT_TRUE(run.ok) << out.substr(0, 2000);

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
        // A long line is written from the caller's memory, not gathered: it must still come
        // after the thread's earlier short lines and before its later ones.
        std::size_t bar = line.find('|', 2);
        ASSERT_NE(bar, std::string_view::npos);
        int t = 0, i = 0;
        ASSERT_EQ(std::sscanf(std::string(line.substr(2, bar - 2)).c_str(), "%d %d", &t, &i), 2);
        ASSERT_TRUE(t >= 0 && t < kPipeThreads);
        std::string_view body = line.substr(bar + 1);
        ASSERT_EQ(body.size(), kLongLine) << "a long line was split";
        ASSERT_EQ(body.find_first_not_of(static_cast<char>('a' + t)), std::string_view::npos) << "a long line was mixed";
        ASSERT_FALSE(second[t]) << "a long line came between the two lines of one call";
        ASSERT_EQ(i, next[t]) << "thread " << t << ": a long line out of order";
        ++next[t];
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
        ASSERT_EQ(text.size(), text.find(" second") + 7 + load.pad) << "a short line was cut";
        second[t] = false;
        ++next[t];
      }
    }
    int long_per_thread = 0;
    for (int i = 0; i < load.lines; ++i) long_per_thread += i % load.long_every == 7;
    EXPECT_EQ(longs, kPipeThreads * long_per_thread);
    for (int t = 0; t < kPipeThreads; ++t) EXPECT_EQ(next[t], load.lines) << "thread " << t;
  }
}

}  // namespace
