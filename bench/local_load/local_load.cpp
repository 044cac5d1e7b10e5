// bench_local_load [--seconds S] [--connections 1,16,256] [--binary PATH] [--short]
//
// Starts `tolvane` with LOCAL=1 in a temporary directory, seeds one project file (1,000 groups,
// 1,000 chat messages), then for each connection count N opens N WebSockets that all open that
// file and send one kind of request back to back for S seconds, each connection waiting for its
// reply before the next request. Prints requests per second, p50 and p99 latency, failed
// replies and the service's resident memory (VmRSS).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "models/db_wrapper.hpp"
#include "models/types/records.hpp"
#include "net/client.hpp"
#include "storage/mapper.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 10;
  std::vector<int> connections{1, 16, 256};
  std::string binary = TOLVANE_DEFAULT_BINARY;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  if (const char* b = std::getenv("TOLVANE_BINARY")) o.binary = b;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      o.seconds = std::stod(next());
    } else if (a == "--binary") {
      o.binary = next();
    } else if (a == "--connections") {
      o.connections.clear();
      std::string list = next();
      for (std::size_t p = 0; p < list.size();) {
        std::size_t comma = list.find(',', p);
        o.connections.push_back(std::stoi(list.substr(p, comma - p)));
        p = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else if (a == "--short") {
      o.seconds = 0.5;
      o.connections = {1, 4};
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--connections 1,16,256] [--binary PATH] [--short]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

void Seed(const std::string& path) {
  using namespace models::types;
  models::DBWrapper db = models::NewDBWrapper("sqlite3");
  if (auto err = db.Open(path, "")) {
    std::fprintf(stderr, "seed: %s\n", err->Message().c_str());
    std::exit(1);
  }
  std::vector<Group> groups;
  std::vector<ChatMessage> chat;
  for (int i = 1; i <= 1000; ++i) {
    groups.push_back({i, "group number " + std::to_string(i)});
    ChatMessage m;
    m.ID = i;
    m.Author = "author" + std::to_string(i % 7);
    m.Message = "message text " + std::to_string(i);
    m.Timestamp.unix_seconds = 1700000000 + i;
    chat.push_back(m);
  }
  if (storage::InsertMany(*db.DB(), groups) || storage::InsertMany(*db.DB(), chat)) {
    std::fprintf(stderr, "seed: insert failed\n");
    std::exit(1);
  }
  (void)db.Close();
}

// The service under load: its standard output is read (and dropped) all along so that it never
// blocks on a full pipe.
class Service {
 public:
  Service(const std::string& binary, const std::string& cwd) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "LOCAL=", 6) != 0) env.emplace_back(*e);
    }
    env.emplace_back("LOCAL=1");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::string bin = binary;
    char* argv[] = {bin.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", binary.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string first;
      char buf[1 << 16];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (port_.load() == 0) {
          first.append(buf, static_cast<std::size_t>(n));
          auto nl = first.find('\n');
          if (nl != std::string::npos && first.rfind("Port: ", 0) == 0) {
            port_.store(std::stoi(first.substr(6, nl - 6)));
          }
        }
      }
      close(fd);
    });
    for (int i = 0; i < 400 && port_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (port_.load() == 0) {
      std::fprintf(stderr, "no Port: line from %s\n", binary.c_str());
      std::exit(1);
    }
  }
  ~Service() {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    reader_.join();
  }
  uint16_t Port() const { return static_cast<uint16_t>(port_.load()); }
  std::string RSS() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
        auto p = line.find_first_not_of(" \t", 6);
        return line.substr(p);
      }
    }
    return "?";
  }

 private:
  pid_t pid_ = -1;
  std::atomic<int> port_{0};
  std::thread reader_;
};

std::string Frame(const std::string& id, const std::string& request) {
  boost::json::object o{{"msg_id", id}, {"status", 0}, {"json_data", request}};
  return boost::json::serialize(o);
}

// One reply is good when it echoes the id, has status 200 and no GraphQL errors. "data" comes
// before "errors", and none of the seeded texts holds the key, so a text search suffices and
// keeps the driver from spending its time parsing large replies.
bool Good(const std::string& reply, const std::string& id) {
  std::string prefix = "{\"msg_id\":\"" + id + "\",\"status\":200,\"json_data\":{\"data\":";
  return reply.rfind(prefix, 0) == 0 && reply.find("\"errors\":") == std::string::npos;
}

struct RunResult {
  std::size_t requests = 0;
  std::size_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
};

RunResult Run(const Service& svc, const std::string& project, const std::string& request, int n, double seconds) {
  std::vector<std::unique_ptr<net::WsClient>> clients;
  RunResult total;
  std::string open = Frame("open", "mutation { dbOpen(name: " + boost::json::serialize(boost::json::value(project)) +
                                       ", uuid: \"\") { status } }");
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<net::WsClient>();
    if (std::string err = c->Connect("127.0.0.1", svc.Port(), "/"); !err.empty()) {
      std::fprintf(stderr, "connect %d: %s\n", i, err.c_str());
      ++total.failures;
      continue;
    }
    std::string reply;
    if (!c->WriteText(open).empty() || !c->Read(reply).empty() || !Good(reply, "open")) {
      std::fprintf(stderr, "open %d failed: %s\n", i, reply.c_str());
      ++total.failures;
      continue;
    }
    clients.push_back(std::move(c));
  }

  std::mutex mu;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  Clock::time_point start, end;
  std::string frame = Frame("r", request);
  for (auto& cp : clients) {
    net::WsClient* c = cp.get();
    threads.emplace_back([&, c] {
      std::vector<double> lat;
      lat.reserve(1 << 16);
      std::size_t failures = 0;
      std::string reply;
      while (!go.load()) std::this_thread::yield();
      Clock::time_point stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      while (Clock::now() < stop) {
        auto t0 = Clock::now();
        if (!c->WriteText(frame).empty() || !c->Read(reply).empty()) {
          ++failures;
          break;
        }
        auto t1 = Clock::now();
        if (!Good(reply, "r")) ++failures;
        lat.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      std::lock_guard lock(mu);
      total.requests += lat.size();
      total.failures += failures;
      total.latencies_ms.insert(total.latencies_ms.end(), lat.begin(), lat.end());
    });
  }
  start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  end = Clock::now();
  total.seconds = std::chrono::duration<double>(end - start).count();
  for (auto& c : clients) (void)c->Close(1000, "");
  return total;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseOptions(argc, argv);
  std::string dir = (std::filesystem::temp_directory_path() / ("tolvane-load-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  std::string project = dir + "/load.tvn";
  Seed(project);

  int failures = 0;
  {
    Service svc(opt.binary, dir);
    std::printf("service pid port %u, %g s per run, RSS at start %s\n", svc.Port(), opt.seconds, svc.RSS().c_str());
    std::printf("%-34s %6s %12s %9s %9s %8s %12s\n", "request", "conns", "requests/s", "p50 ms", "p99 ms", "failed",
                "VmRSS");
    const std::pair<const char*, const char*> kinds[] = {
        {"chatMessageMaxId(next:false)", "{ chatMessageMaxId(next: false) }"},
        {"groupQueryList", "{ groupQueryList { id description } }"},
    };
    for (const auto& [name, request] : kinds) {
      for (int n : opt.connections) {
        RunResult r = Run(svc, project, request, n, opt.seconds);
        double rps = r.seconds > 0 ? static_cast<double>(r.requests) / r.seconds : 0;
        double p50 = Percentile(r.latencies_ms, 0.50);
        double p99 = Percentile(r.latencies_ms, 0.99);
        std::printf("%-34s %6d %12.0f %9.3f %9.3f %8zu %12s\n", name, n, rps, p50, p99, r.failures, svc.RSS().c_str());
        std::fflush(stdout);
        if (r.failures > 0 || r.requests == 0) failures++;
      }
    }
  }
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
