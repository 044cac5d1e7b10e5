// The service's writers: the exact bytes of the service log and of standard output.
#include "utils/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace
