// Large-project benchmark against the real binary: generates a project snapshot of about the
// asked size, starts the service in local mode, imports the snapshot with POST /v1/projects/json
// and exports it again with GET /v1/projects/json, and prints for each the time, the JSON size,
// the service's peak resident memory while it ran and its resident memory once idle again
// (read from /proc/<pid>/status).
//
//   bench_large_project [megabytes of JSON, default 300] [work dir, default the temp dir]
//
// The binary is the one built beside this benchmark (TOLVANE_BINARY overrides it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "generated_project.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "models/snapshot.hpp"

namespace {

namespace fs = std::filesystem;
namespace types = models::types;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "bench_large_project: " << what << std::endl;
  std::exit(2);
}

json::Time At(std::int64_t i) { return bench::GeneratedTime(i); }

// Appends to a file through a buffer, so that the generated text is never held whole.
class Out {
 public:
  explicit Out(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
    if (!f_) Die("cannot write " + path);
  }
  ~Out() { Close(); }
  json::Writer& W() { return w_; }
  void Flush(bool all = false) {
    if (!all && buf_.size() < (1u << 20)) return;
    if (std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) Die("write failed");
    written_ += buf_.size();
    buf_.clear();
  }
  std::size_t Written() const { return written_ + buf_.size(); }
  void Close() {
    if (!f_) return;
    Flush(true);
    std::fclose(f_);
    f_ = nullptr;
  }

 private:
  std::FILE* f_;
  std::string buf_;
  json::Writer w_{buf_};
  std::size_t written_ = 0;
};

constexpr int kBrenks = 2000;
constexpr int kSources = 1000;
constexpr int kQuestions = 20;

// The import body {"name": path, "project_json": snapshot}; highlights and memos (with a
// paragraph of text each, as researchers write them) in the proportion of a busy project until
// the text reaches `bytes`.
std::size_t Generate(const std::string& body_path, const std::string& project_path, std::size_t bytes) {
  Out out(body_path);
  json::Writer& w = out.W();
  w.BeginObject();
  w.Key("name");
  w.String(project_path);
  w.Key("project_json");
  w.BeginObject();
  const std::string paragraph =
      "The interviewee describes how the team decided on the new schedule, what they expected "
      "from it and why the first weeks went differently than planned; several colleagues are "
      "quoted with their own view of the change. ";
  // Highlights take about two thirds of the text, memos the rest.
  const std::size_t highlight_bytes = bytes * 2 / 3;
  w.Key("highlights");
  w.BeginArray();
  for (std::int64_t i = 1; out.Written() < highlight_bytes; ++i) {
    types::Highlight h{i, bench::GeneratedAuthor(i), (i % kQuestions) + 1, (i % kBrenks) + 1,
                       (i % kSources) + 1, (i * 37) % 50000, 5 + (i * 11) % 200, At(i), ""};
    h.WriteJSON(w);
    out.Flush();
  }
  w.EndArray();
  w.Key("memos");
  w.BeginArray();
  for (std::int64_t i = 1; out.Written() < bytes; ++i) {
    types::Memo m{i, bench::GeneratedAuthor(i), paragraph + paragraph + std::to_string(i),
                  (i % kQuestions) + 1, (i % kSources) + 1, (i * 53) % 50000, 10 + i % 90, At(i)};
    m.WriteJSON(w);
    out.Flush();
  }
  w.EndArray();
  w.Key("brenks");
  w.BeginArray();
  for (std::int64_t i = 1; i <= kBrenks; ++i) {
    char color[8];
    std::snprintf(color, sizeof color, "#%06x", static_cast<unsigned>((i * 2654435761u) & 0xffffff));
    bench::GeneratedBrenk(i, color, std::nullopt, i <= 50 ? -1 : (i % 50) + 1, At(i)).WriteJSON(w);
  }
  w.EndArray();
  w.Key("sources");
  w.BeginArray();
  for (std::int64_t i = 1; i <= kSources; ++i) {
    types::Source s{i, "author-1", "doc", "Interview transcript " + std::to_string(i), At(i)};
    s.WriteJSON(w);
  }
  w.EndArray();
  w.Key("questions");
  w.BeginArray();
  for (std::int64_t i = 1; i <= kQuestions; ++i) types::Question{i, "Question " + std::to_string(i) + "?", i}.WriteJSON(w);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  std::size_t total = out.Written();
  out.Close();
  return total;
}

using bench::StatusKB;

// Peak resident memory of the service while a request runs, sampled every few milliseconds.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      long kb = StatusKB(pid_, "VmRSS:");
      if (kb > peak_) peak_ = kb;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  long Stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

struct Reply {
  int status = 0;
  std::size_t body_bytes = 0;
  std::string head;  // first bytes of the body
};

void SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) Die("send failed");
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// One request on a fresh connection; the body comes from a file, the reply's body is counted
// and dropped.
Reply Request(uint16_t port, const std::string& method, const std::string& target, const std::string& body_file) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect failed");
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  int body = -1;
  off_t size = 0;
  if (!body_file.empty()) {
    body = ::open(body_file.c_str(), O_RDONLY);
    struct stat st {};
    if (body < 0 || ::fstat(body, &st) != 0) Die("cannot read " + body_file);
    size = st.st_size;
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\n";
  }
  head += "\r\n";
  SendAll(fd, head.data(), head.size());
  for (off_t off = 0; off < size;) {
    ssize_t k = ::sendfile(fd, body, &off, static_cast<std::size_t>(size - off));
    if (k <= 0) Die("sendfile failed");
  }
  if (body >= 0) ::close(body);

  Reply r;
  std::string headers;
  std::vector<char> buf(1 << 20);
  bool in_body = false;
  for (;;) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) break;
    std::size_t n = static_cast<std::size_t>(k);
    if (in_body) {
      if (r.head.size() < 200) r.head.append(buf.data(), std::min<std::size_t>(n, 200 - r.head.size()));
      r.body_bytes += n;
      continue;
    }
    headers.append(buf.data(), n);
    std::size_t end = headers.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    r.status = std::atoi(headers.c_str() + 9);
    std::string rest = headers.substr(end + 4);
    r.head = rest.substr(0, 200);
    r.body_bytes = rest.size();
    in_body = true;
  }
  ::close(fd);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 300;
  fs::path work = fs::path(argc > 2 ? argv[2] : fs::temp_directory_path().string()) /
                  ("tolvane-large-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::string project = (work / "large.tvn").string();
  const std::string body = (work / "import.json").string();

  auto t0 = Clock::now();
  std::size_t json_bytes = Generate(body, project, megabytes << 20);
  std::printf("generated %.1f MB of import body in %.1f s\n", json_bytes / 1048576.0,
              std::chrono::duration<double>(Clock::now() - t0).count());

  auto service = std::make_unique<bench::LocalService>(bench::BinaryPath(TOLVANE_BINARY_PATH), work.string());
  const pid_t pid = service->Pid();
  const uint16_t port = service->Port();

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long start_kb = StatusKB(pid, "VmRSS:");
  std::printf("service idle at start: %.0f MB resident\n", start_kb / 1024.0);
  std::printf("%-8s %10s %10s %12s %10s %14s\n", "step", "seconds", "JSON MB", "peak MB", "peak/JSON",
              "idle after MB");

  auto measure = [&](const char* step, const std::string& method, const std::string& target,
                     const std::string& file, std::size_t json) -> Reply {
    RssWatch watch(pid);
    auto t = Clock::now();
    Reply r = Request(port, method, target, file);
    double secs = std::chrono::duration<double>(Clock::now() - t).count();
    long peak = watch.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long idle = StatusKB(pid, "VmRSS:");
    if (json == 0) json = r.body_bytes;
    std::printf("%-8s %10.2f %10.1f %12.0f %10.2f %14.0f\n", step, secs, json / 1048576.0, peak / 1024.0,
                static_cast<double>(peak) * 1024.0 / static_cast<double>(json), idle / 1024.0);
    if (r.status != 200) std::printf("  status %d: %s\n", r.status, r.head.c_str());
    return r;
  };

  Reply imported = measure("import", "POST", "/v1/projects/json", body, json_bytes);
  if (imported.head.find("\"status\":true") == std::string::npos) std::printf("  import reply: %s\n", imported.head.c_str());
  fs::remove(body);
  Reply exported = measure("export", "GET", "/v1/projects/json?name=" + project, "", 0);
  if (exported.head.rfind("{\"highlights\":[{", 0) != 0) std::printf("  export reply: %s\n", exported.head.c_str());
  std::printf("service idle at the end: %.0f MB resident (%+.0f MB from the start)\n",
              StatusKB(pid, "VmRSS:") / 1024.0, (StatusKB(pid, "VmRSS:") - start_kb) / 1024.0);

  service.reset();
  fs::remove_all(work);
  return 0;
}
