#include "utils/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace utils {

namespace {

// Standard error may be a pipe, where only short writes are whole: its entries take this lock.
// The service log is a regular file opened for appending, where the system keeps every single
// write whole and in one place, so its entries take no lock and requests never queue on it.
std::mutex stderr_mu;
std::mutex open_mu;  // serialises opening and closing
std::atomic<int> log_fd{STDERR_FILENO};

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
  int fd = log_fd.load(std::memory_order_acquire);
  if (fd == STDERR_FILENO) {
    std::lock_guard lock(stderr_mu);
    WriteAll(fd, entry.data(), entry.size());
  } else {
    WriteAll(fd, entry.data(), entry.size());
  }
}

void LogFatal(std::string_view text) {
  Log(text);
  std::exit(1);
}

std::string OpenServiceLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  std::lock_guard lock(open_mu);
  int old = log_fd.exchange(fd, std::memory_order_acq_rel);
  if (old != STDERR_FILENO) ::close(old);
  return {};
}

void CloseServiceLog() {
  std::lock_guard lock(open_mu);
  int old = log_fd.exchange(STDERR_FILENO, std::memory_order_acq_rel);
  if (old != STDERR_FILENO) ::close(old);
}

}  // namespace utils
