#include "utils/log.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace utils {

namespace {

constexpr const char* kServicePattern = "%Y/%m/%d %H:%M:%S %v";

// A sink that writes each formatted entry with one write call on a file descriptor.
// spdlog's own file sinks go through a stdio buffer, which may split a long entry into several
// writes or hold entries back; here an entry reaches the file whole and at once.
//
// Only formatting is serialised (the formatter caches the current second). A regular file
// opened for appending keeps every single write whole and in one place, so writers to it do
// not queue on each other; standard output and standard error may be pipes, where only short
// writes are whole, so their writes take a lock. On a pipe a write of at most PIPE_BUF bytes
// is whole by itself: those share the lock (they only keep out the longer writes, which may
// go in several parts), so that the short lines of many connections do not queue behind each
// other's system calls.
class FdSink final : public spdlog::sinks::sink {
 public:
  FdSink(int fd, const char* pattern, std::string eol)
      : eol_(std::move(eol)), fd_(fd), pipe_(IsPipe(fd)), formatter_(MakeFormatter(pattern)) {}

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    {
      std::lock_guard lock(format_mu_);
      formatter_->format(msg, buf);
    }
    std::shared_lock fd_lock(fd_mu_);
    if (owned_) {
      WriteAll(fd_, buf.data(), buf.size());
    } else {
      std::lock_guard lock(write_mu_);
      WriteAll(fd_, buf.data(), buf.size());
    }
  }
  // The pieces as they are, with one write call (more only when the system takes part of it),
  // serialised like the formatted entries: for text that needs no formatting, and may be large,
  // without gathering it into one buffer first.
  void WriteRaw(std::initializer_list<std::string_view> pieces) {
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (std::string_view p : pieces) {
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    std::size_t total = 0;
    for (const iovec& v : iov) total += v.iov_len;
    std::shared_lock fd_lock(fd_mu_);
    std::unique_lock<std::shared_mutex> lock(write_mu_, std::defer_lock);
    std::shared_lock<std::shared_mutex> shared(write_mu_, std::defer_lock);
    if (!owned_) {
      if (pipe_ && total <= PIPE_BUF) {
        shared.lock();
      } else {
        lock.lock();
      }
    }
    std::size_t i = 0;
    while (i < iov.size()) {
      ssize_t w = ::writev(fd_, iov.data() + i, static_cast<int>(iov.size() - i));
      if (w < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      auto n = static_cast<std::size_t>(w);
      while (i < iov.size() && n >= iov[i].iov_len) n -= iov[i++].iov_len;
      if (i < iov.size()) {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + n;
        iov[i].iov_len -= n;
      }
    }
  }
  void flush() override {}
  void set_pattern(const std::string& pattern) override {
    std::lock_guard lock(format_mu_);
    formatter_ = MakeFormatter(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(format_mu_);
    formatter_ = std::move(formatter);
  }

  // Sends later entries to fd, which the sink closes when it is replaced (owned), or to one of
  // the standard streams (not owned). No entry is being written to the old one when it closes.
  void Redirect(int fd, bool owned) {
    std::unique_lock lock(fd_mu_);
    if (owned_) ::close(fd_);
    fd_ = fd;
    owned_ = owned;
    pipe_ = IsPipe(fd);
  }

 private:
  std::unique_ptr<spdlog::formatter> MakeFormatter(const std::string& pattern) const {
    return std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, eol_);
  }

  static bool IsPipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  }

  static void WriteAll(int fd, const char* p, std::size_t n) {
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

  const std::string eol_;
  std::mutex format_mu_;
  std::shared_mutex fd_mu_;
  std::shared_mutex write_mu_;
  int fd_;
  bool pipe_;
  bool owned_ = false;
  std::unique_ptr<spdlog::formatter> formatter_;
};

struct Channel {
  std::shared_ptr<FdSink> sink;
  spdlog::logger logger;
  Channel(int fd, const char* pattern, std::string eol, const char* name)
      : sink(std::make_shared<FdSink>(fd, pattern, std::move(eol))), logger(name, sink) {
    logger.set_level(spdlog::level::info);
  }
};

// Never destroyed: threads that are still running at exit may still write.
Channel& ServiceLog() {
  static Channel* c = new Channel(STDERR_FILENO, kServicePattern, "\n", "service");
  return *c;
}
Channel& Stdout() {
  static Channel* c = new Channel(STDOUT_FILENO, "%v", "", "stdout");
  return *c;
}

}  // namespace

std::string LogPrefix(std::time_t when) {
  spdlog::pattern_formatter formatter(kServicePattern, spdlog::pattern_time_type::local, "");
  spdlog::details::log_msg msg(std::chrono::system_clock::from_time_t(when), spdlog::source_loc{}, "service",
                               spdlog::level::info, "");
  spdlog::memory_buf_t buf;
  formatter.format(msg, buf);
  return std::string(buf.data(), buf.size());
}

void Log(std::string_view text) {
  // The entry ends with one line end whether or not the text brings its own.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  ServiceLog().logger.log(spdlog::level::info, spdlog::string_view_t(text.data(), text.size()));
}

void LogFatal(std::string_view text) {
  Log(text);
  std::exit(1);
}

Result<void> OpenServiceLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  ServiceLog().sink->Redirect(fd, true);
  return Ok();
}

void CloseServiceLog() { ServiceLog().sink->Redirect(STDERR_FILENO, false); }

// Standard output takes the text as it is (no date, no line end of its own): it is written
// straight from the caller's memory, which matters for the lines that show a whole request or
// result.
void Print(std::string_view text) {
  if (text.empty()) return;
  Stdout().sink->WriteRaw({text});
}

void PrintLine(std::string_view text) { Stdout().sink->WriteRaw({text, "\n"}); }

void PrintLine(std::string_view text, std::string_view more) { Stdout().sink->WriteRaw({text, more, "\n"}); }

void PrintParts(std::initializer_list<std::string_view> parts) { Stdout().sink->WriteRaw(parts); }

}  // namespace utils
