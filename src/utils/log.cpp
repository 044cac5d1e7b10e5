#include "utils/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace utils {

namespace {

std::mutex log_mu;
int log_fd = STDERR_FILENO;  // guarded by log_mu

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

std::string LogPrefix(std::time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void Log(std::string_view text) {
  std::string entry = LogPrefix(std::time(nullptr));
  entry.append(text);
  if (entry.back() != '\n') entry.push_back('\n');
  std::lock_guard lock(log_mu);
  WriteAll(log_fd, entry.data(), entry.size());
}

void LogFatal(std::string_view text) {
  Log(text);
  std::exit(1);
}

std::string OpenServiceLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  std::lock_guard lock(log_mu);
  if (log_fd != STDERR_FILENO) ::close(log_fd);
  log_fd = fd;
  return {};
}

void CloseServiceLog() {
  std::lock_guard lock(log_mu);
  if (log_fd != STDERR_FILENO) ::close(log_fd);
  log_fd = STDERR_FILENO;
}

}  // namespace utils
