// Large-project benchmark against the real binary: generates a project snapshot of about the
// asked size, starts the service in local mode, imports the snapshot with POST /v1/projects/json
// and exports it again with GET /v1/projects/json; then asks every highlight with all its fields
// over the WebSocket (one connection, then several at once) and imports the snapshot into
// several new files at once. For each step it prints the time, the JSON size, the service's peak
// resident memory while it ran and its resident memory once idle again (read from
// /proc/<pid>/status), and for the steps run at once how many requests were served, refused with
// an error or left without a reply.
//
//   bench_large_project [megabytes of JSON, default 300] [work dir, default the temp dir]
//                       [--imports N, default 4] [--replies N, default 8]
//                       [--kill-above MB, default 8000]
//
// The service is stopped once its resident memory passes --kill-above, so that a run that would
// take the machine's memory ends there. The binary is the one built beside this benchmark
// (TOLVANE_BINARY overrides it); the service takes this process's environment (for example
// TOLVANE_MEMORY_BUDGET).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <csignal>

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
#include "net/client/client.hpp"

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

// The snapshot of an import body {"name": path, "project_json": snapshot}; highlights and memos
// (with a paragraph of text each, as researchers write them) in the proportion of a busy project
// until the text reaches `bytes`.
std::size_t Generate(const std::string& snapshot_path, std::size_t bytes) {
  Out out(snapshot_path);
  json::Writer& w = out.W();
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

// The body of a request: `prefix`, the bytes of a file, `suffix`.
struct Body {
  std::string prefix;
  std::string file;
  std::string suffix;
};

// One request on a fresh connection; the reply's body is counted and dropped. A connection the
// service drops gives status 0.
Reply Request(uint16_t port, const std::string& method, const std::string& target, const Body& body = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect failed");
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  int file = -1;
  off_t size = 0;
  if (!body.file.empty()) {
    file = ::open(body.file.c_str(), O_RDONLY);
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0) Die("cannot read " + body.file);
    size = st.st_size;
    head += "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.prefix.size() + static_cast<std::size_t>(size) + body.suffix.size()) + "\r\n";
  }
  head += "\r\n";
  Reply r;
  auto send_all = [&](const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  };
  bool sent = send_all(head.data(), head.size()) && send_all(body.prefix.data(), body.prefix.size());
  for (off_t off = 0; sent && off < size;) {
    if (::sendfile(fd, file, &off, static_cast<std::size_t>(size - off)) <= 0) sent = false;
  }
  sent = sent && send_all(body.suffix.data(), body.suffix.size());
  if (file >= 0) ::close(file);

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

Body ImportBody(const std::string& project, const std::string& snapshot) {
  std::string prefix;
  json::Writer w(prefix);
  w.BeginObject();
  w.Key("name");
  w.String(project);
  prefix += ",\"project_json\":";
  return Body{prefix, snapshot, "}"};
}

// One live connection that opens the project and asks one query; the reply frame is counted.
struct Asker {
  net::WsClient ws;
  std::string reply;
  std::string error;

  explicit Asker(net::ClientOptions o) : ws(o) {}
  bool Open(uint16_t port, const std::string& project) {
    if (auto c = ws.Connect("127.0.0.1", port, "/"); !c.ok()) return Fail(c.error().Message());
    if (!Send("o", "mutation { dbOpen(name: \"" + project + "\", uuid: \"\") { status } }")) return false;
    return Receive();
  }
  bool Send(const std::string& id, const std::string& query) {
    std::string frame;
    json::Writer w(frame);
    w.BeginObject();
    w.Key("msg_id");
    w.String(id);
    w.Key("json_data");
    w.String(query);
    w.EndObject();
    if (auto sent = ws.WriteText(frame); !sent.ok()) return Fail(sent.error().Message());
    return true;
  }
  bool Receive() {
    if (auto read = ws.Read(reply); !read.ok()) return Fail(read.error().Message());
    return true;
  }
  bool Fail(std::string why) {
    error = std::move(why);
    return false;
  }
};

// The first error message of a reply frame, or "" when it has none.
std::string ReplyError(const std::string& frame) {
  std::size_t at = frame.find("\"errors\":[{\"message\":\"");
  if (at == std::string::npos) return "";
  at += 22;
  return frame.substr(at, frame.find('"', at) - at);
}

bool Alive(pid_t pid) { return StatusKB(pid, "VmRSS:") > 0; }

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 300;
  std::string dir = fs::temp_directory_path().string();
  int imports = 4;
  int replies = 8;
  long kill_above_mb = 8000;
  const std::string query =
      "{ highlightQueryList { id author questionId brenkId sourceId start length timestamp color } }";
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--imports" && has_value) {
      imports = std::stoi(argv[++i]);
    } else if (arg == "--replies" && has_value) {
      replies = std::stoi(argv[++i]);
    } else if (arg == "--kill-above" && has_value) {
      kill_above_mb = std::stol(argv[++i]);
    } else {
      positional.push_back(arg);
    }
  }
  if (!positional.empty()) megabytes = std::stoul(positional[0]);
  if (positional.size() > 1) dir = positional[1];
  fs::path work = fs::path(dir) / ("tolvane-large-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::string project = (work / "large.tvn").string();
  const std::string snapshot = (work / "snapshot.json").string();

  auto t0 = Clock::now();
  const Body body = ImportBody(project, snapshot);
  std::size_t json_bytes = body.prefix.size() + Generate(snapshot, megabytes << 20) + body.suffix.size();
  std::printf("generated %.1f MB of import body in %.1f s\n", json_bytes / 1048576.0,
              std::chrono::duration<double>(Clock::now() - t0).count());

  auto service = std::make_unique<bench::LocalService>(bench::BinaryPath(TOLVANE_BINARY_PATH), work.string());
  const pid_t pid = service->Pid();
  const uint16_t port = service->Port();

  // A run whose memory would take the machine's is stopped here rather than by the kernel's
  // choice among every process of the machine.
  std::atomic<bool> watching{true};
  std::atomic<bool> stopped{false};
  std::thread guard([&] {
    while (watching) {
      if (StatusKB(pid, "VmRSS:") > kill_above_mb * 1024) {
        stopped = true;
        ::kill(pid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long start_kb = StatusKB(pid, "VmRSS:");
  std::printf("service idle at start: %.0f MB resident\n", start_kb / 1024.0);
  std::printf("%-12s %10s %10s %12s %10s %14s\n", "step", "seconds", "JSON MB", "peak MB", "peak/JSON",
              "idle after MB");

  auto report = [&](const char* step, double secs, std::size_t json, long peak) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long idle = StatusKB(pid, "VmRSS:");
    std::printf("%-12s %10.2f %10.1f %12.0f %10.2f %14.0f\n", step, secs, json / 1048576.0, peak / 1024.0,
                json ? static_cast<double>(peak) * 1024.0 / static_cast<double>(json) : 0.0, idle / 1024.0);
  };
  auto measure = [&](const char* step, const std::string& method, const std::string& target, const Body& b,
                     std::size_t json) -> Reply {
    RssWatch watch(pid);
    auto t = Clock::now();
    Reply r = Request(port, method, target, b);
    double secs = std::chrono::duration<double>(Clock::now() - t).count();
    long peak = watch.Stop();
    if (json == 0) json = r.body_bytes;
    report(step, secs, json, peak);
    if (r.status != 200) std::printf("  status %d: %s\n", r.status, r.head.c_str());
    return r;
  };

  Reply imported = measure("import", "POST", "/v1/projects/json", body, json_bytes);
  if (imported.head.find("\"status\":true") == std::string::npos) std::printf("  import reply: %s\n", imported.head.c_str());
  Reply exported = measure("export", "GET", "/v1/projects/json?name=" + project, {}, 0);
  if (exported.head.rfind("{\"highlights\":[{", 0) != 0) std::printf("  export reply: %s\n", exported.head.c_str());

  // Large GraphQL replies: all highlights with every field, on `n` connections at once.
  auto ask = [&](int n) {
    char step[32];
    std::snprintf(step, sizeof step, "reply x%d", n);
    net::ClientOptions o;
    o.timeout = std::chrono::minutes(10);
    std::vector<std::unique_ptr<Asker>> askers;
    for (int i = 0; i < n; ++i) {
      askers.push_back(std::make_unique<Asker>(o));
      if (!askers.back()->Open(port, project)) std::printf("  connection %d: %s\n", i, askers.back()->error.c_str());
    }
    RssWatch watch(pid);
    auto t = Clock::now();
    std::vector<std::thread> threads;
    for (auto& a : askers) {
      threads.emplace_back([&a, &query] {
        if (a->error.empty() && a->Send("q", query)) a->Receive();
      });
    }
    for (auto& th : threads) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - t).count();
    long peak = watch.Stop();
    std::size_t largest = 0;
    int served = 0, refused = 0, failed = 0;
    std::string refusal;
    for (auto& a : askers) {
      if (!a->error.empty()) {
        ++failed;
        continue;
      }
      std::string err = ReplyError(a->reply.substr(0, 4096));
      if (err.empty()) {
        ++served;
      } else {
        ++refused;
        refusal = err;
      }
      largest = std::max(largest, a->reply.size());
      std::string().swap(a->reply);
    }
    report(step, secs, largest, peak);
    std::printf("  %d served, %d refused with an error, %d without a reply%s%s\n", served, refused, failed,
                refusal.empty() ? "" : ": ", refusal.c_str());
  };
  if (replies > 0 && Alive(pid)) ask(1);

  if (imports > 0 && Alive(pid)) {
    RssWatch watch(pid);
    auto t = Clock::now();
    std::vector<Reply> out(static_cast<std::size_t>(imports));
    std::vector<std::thread> threads;
    for (int i = 0; i < imports; ++i) {
      threads.emplace_back([&, i] {
        const Body b = ImportBody((work / ("copy-" + std::to_string(i) + ".tvn")).string(), snapshot);
        out[static_cast<std::size_t>(i)] = Request(port, "POST", "/v1/projects/json", b);
      });
    }
    for (auto& th : threads) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - t).count();
    long peak = watch.Stop();
    char step[32];
    std::snprintf(step, sizeof step, "import x%d", imports);
    report(step, secs, json_bytes, peak);
    for (int i = 0; i < imports; ++i) {
      const Reply& r = out[static_cast<std::size_t>(i)];
      std::printf("  import %d: status %d %s\n", i, r.status, r.head.substr(0, 160).c_str());
    }
  }

  if (replies > 1 && Alive(pid)) ask(replies);

  if (stopped) {
    std::printf("the service passed %ld MB and was stopped\n", kill_above_mb);
  } else if (!Alive(pid)) {
    std::printf("the service died\n");
  } else {
    std::printf("service idle at the end: %.0f MB resident (%+.0f MB from the start)\n",
                StatusKB(pid, "VmRSS:") / 1024.0, (StatusKB(pid, "VmRSS:") - start_kb) / 1024.0);
  }
  watching = false;
  guard.join();
  service.reset();
  fs::remove_all(work);
  return 0;
}
