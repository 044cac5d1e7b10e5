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
#include <condition_variable>
#include <chrono>
#include <initializer_list>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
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
// writes are whole, so their writes take a lock. The raw text of standard output is gathered
// from many threads into few writes (see WriteRaw).
class FdSink final : public spdlog::sinks::sink {
 public:
  FdSink(int fd, const char* pattern, std::string eol)
      : eol_(std::move(eol)), fd_(fd), formatter_(MakeFormatter(pattern)) {}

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
  // The pieces as they are, in the order in which each thread gave them, and never split by
  // the pieces of another thread. Many connections print a few short lines per request: those
  // are gathered, and whichever thread finds no write under way writes all that has gathered
  // with one call, also what other threads add while it writes, so that a burst of requests
  // costs a few system calls (and a few wake-ups of the reader) instead of one per line. A
  // thread that adds its lines while another writes returns at once; the writer takes them
  // with its next call. Long text is written straight from the caller's memory once all that
  // gathered before it is out, so each thread's order holds; so is everything once the
  // gathered text passes a bound, so that a reader who stops reading holds the writers back
  // rather than letting memory grow.
  void WriteRaw(std::initializer_list<std::string_view> pieces) {
    std::size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    if (total == 0) return;
    std::unique_lock lock(gather_mu_);
    if (total <= kGatherBytes && pending_.size() + total <= kPendingBytes) {
      for (std::string_view p : pieces) pending_.append(p);
      gathered_bytes_ += total;
      if (writing_) return;  // the writer under way takes them
      writing_ = true;
      WritePendingLocked(lock);
      return;
    }
    // Long text, or a full gathering: it waits for the writer under way, which leaves nothing
    // gathered behind it, so all that came before is out first.
    ++waiting_;
    written_.wait(lock, [this] { return !writing_; });
    --waiting_;
    writing_ = true;
    lock.unlock();
    WriteV(pieces.begin(), pieces.size());
    lock.lock();
    WritePendingLocked(lock);
  }
  // Returns once no gathered text is left unwritten: what other threads gathered before is out.
  void WaitWritten() {
    std::unique_lock lock(gather_mu_);
    const std::uint64_t upto = gathered_bytes_;
    ++waiting_;
    written_.wait(lock, [this, upto] { return written_bytes_ >= upto; });
    --waiting_;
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
  }

 private:
  std::unique_ptr<spdlog::formatter> MakeFormatter(const std::string& pattern) const {
    return std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, eol_);
  }

  // Text up to this size is gathered; longer text is written from the caller's memory.
  static constexpr std::size_t kGatherBytes = 16 * 1024;
  // Gathered text waiting for the writer under way, at most.
  static constexpr std::size_t kPendingBytes = 256 * 1024;
  // The gathering buffer kept between writes, at most.
  static constexpr std::size_t kKeepBytes = 64 * 1024;

  // Writes what has gathered, and what gathers meanwhile, until nothing is left; then the
  // next thread to print writes again. Called with writing_ set by this thread.
  void WritePendingLocked(std::unique_lock<std::mutex>& lock) {
    while (!pending_.empty()) {
      std::string batch = std::move(pending_);
      pending_.clear();
      pending_.swap(spare_);  // gathering goes on in the kept buffer
      lock.unlock();
      WriteV(&batch, 1);
      lock.lock();
      written_bytes_ += batch.size();
      if (waiting_ > 0) written_.notify_all();
      batch.clear();
      if (batch.capacity() <= kKeepBytes) spare_ = std::move(batch);
    }
    writing_ = false;
    if (waiting_ > 0) written_.notify_all();
  }

  // One writev call for up to kIov pieces (more only when the system takes part of them),
  // serialised with the formatted entries. Allocates nothing: a writer that failed here would
  // hold back every later line.
  template <class Piece>
  void WriteV(const Piece* pieces, std::size_t count) noexcept {
    static constexpr std::size_t kIov = 16;
    std::shared_lock fd_lock(fd_mu_);
    std::unique_lock<std::mutex> lock(write_mu_, std::defer_lock);
    if (!owned_) lock.lock();
    while (count > 0) {
      iovec iov[kIov];
      std::size_t n = 0;
      std::size_t used = 0;
      for (; used < count && n < kIov; ++used) {
        std::string_view p(pieces[used]);
        if (!p.empty()) iov[n++] = {const_cast<char*>(p.data()), p.size()};
      }
      pieces += used;
      count -= used;
      std::size_t i = 0;
      while (i < n) {
        ssize_t w = ::writev(fd_, iov + i, static_cast<int>(n - i));
        if (w < 0) {
          if (errno == EINTR) continue;
          return;  // nowhere left to report it
        }
        auto done = static_cast<std::size_t>(w);
        while (i < n && done >= iov[i].iov_len) done -= iov[i++].iov_len;
        if (i < n) {
          iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + done;
          iov[i].iov_len -= done;
        }
      }
    }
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
  std::mutex write_mu_;
  int fd_;
  bool owned_ = false;
  std::unique_ptr<spdlog::formatter> formatter_;
  // Gathering of raw text (see WriteRaw).
  std::mutex gather_mu_;
  std::condition_variable written_;
  std::string pending_;
  std::string spare_;
  bool writing_ = false;
  int waiting_ = 0;
  std::uint64_t gathered_bytes_ = 0;  // all text ever gathered...
  std::uint64_t written_bytes_ = 0;   // ...and how much of it is out, in the same order
};

struct Channel {
  std::shared_ptr<FdSink> sink;
  spdlog::logger logger;
  Channel(int fd, const char* pattern, std::string eol, const char* name)
      : sink(std::make_shared<FdSink>(fd, pattern, std::move(eol))), logger(name, sink) {
    logger.set_level(spdlog::level::info);
  }
};

// A whole result is printed on standard output for every request. Through a pipe of the
// default 64 KiB, one such line makes the writer wait for the reader several times; with room
// for a few of them it goes in at once. The pipe only takes memory for what it holds. Where
// the system refuses (a limit, not a pipe), the pipe stays as it is.
void WidenPipe(int fd) {
#ifdef F_SETPIPE_SZ
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int have = ::fcntl(fd, F_GETPIPE_SZ);
  if (have >= 0 && have < (1 << 20)) (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
  (void)fd;
#endif
}

// Never destroyed: threads that are still running at exit may still write.
Channel& ServiceLog() {
  static Channel* c = new Channel(STDERR_FILENO, kServicePattern, "\n", "service");
  return *c;
}
Channel& Stdout() {
  static Channel* c = [] {
    WidenPipe(STDOUT_FILENO);
    auto* made = new Channel(STDOUT_FILENO, "%v", "", "stdout");
    // Lines another thread was still writing when the process ends go out first.
    std::atexit([] { Stdout().sink->WaitWritten(); });
    return made;
  }();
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
