// bench_highlight_write [--seconds S] [--connections 1,16] [--dir DIR] [--binary PATH] [--short]
//
// Seeds one project file with 100,000 highlights (200 brenks, 100 sources, 5 questions) in DIR
// (default: the system's temporary directory; give a directory on the disk to measure), then
// measures, for each connection count N, with every connection on a copy of its own:
//   commit  a bare loop of single-insert SQLite transactions straight through the SQLite C API,
//           one thread per copy: the rate at which the disk takes commits;
//   write   `highlightCreateOrUpdate` with id 0 and the nine Highlight fields in the reply, over
//           WebSockets to `tolvane` (LOCAL=1), each connection waiting for its reply;
//   batch   `highlightBatchCreateOrUpdate` with 1,000 new items;
//   direct-write, direct-batch  the same requests run in this process by a connection's GraphQL
//           server, without the service, its sockets and its threads: what the request costs
//           itself, beside what the transport adds.
// Prints requests (or commits) per second, p50 and p99 latency and failed replies.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_server/graphql_server.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/config.hpp"
#include "models/db_wrapper.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/records.hpp"
#include "net/client.hpp"
#include "storage/mapper.hpp"

// Declared here so the Service constructor can copy this process's environment into the child's.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Defaults run for 5 seconds at 1 and 16 connections. An empty dir means main falls back to the
// system temporary directory. The binary comes from a build-time macro, which the TOLVANE_BINARY
// variable and then --binary override in that order.
struct Options {
  double seconds = 5;
  std::vector<int> connections{1, 16};
  std::string dir;
  std::string binary = TOLVANE_DEFAULT_BINARY;
};

// The environment is read before the arguments, so --binary always wins over TOLVANE_BINARY. Flags
// apply left to right, so a later --short replaces an earlier --connections or --seconds. Any
// unknown argument prints the usage line and exits with 2.
Options ParseOptions(int argc, char** argv) {
  Options o;
  if (const char* b = std::getenv("TOLVANE_BINARY")) o.binary = b;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after a flag and advances i so the loop skips it. A flag in last place
    // exits with 2.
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
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--connections") {
      o.connections.clear();
      std::string list = next();
      // Splits the list at commas. For "1,16": p=0 finds the comma at 1 and takes "1", then p=2
      // finds none, and substr clamps its length, giving "16". p then jumps to the end, so a
      // trailing comma adds nothing.
      for (std::size_t p = 0; p < list.size();) {
        std::size_t comma = list.find(',', p);
        o.connections.push_back(std::stoi(list.substr(p, comma - p)));
        p = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else if (a == "--short") {
      o.seconds = 0.5;
      o.connections = {1, 2};
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--connections 1,16] [--dir DIR] [--binary PATH] [--short]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

// The batch request and the seeded highlights pick their foreign ids modulo these counts plus one,
// so every id they refer to exists in the seed.
constexpr int kHighlights = 100000;
constexpr int kBrenks = 200;
constexpr int kSources = 100;
constexpr int kQuestions = 5;
constexpr int kBatchItems = 1000;

// Builds every row in memory, then inserts brenks, sources, questions and highlights in that order
// inside one WithTransaction call. The first error returned skips the remaining inserts and exits
// with 1.
void Seed(const std::string& path) {
  using namespace models::types;
  models::DBWrapper db = models::NewDBWrapper("sqlite3");
  if (auto err = db.Open(path, "")) {
    std::fprintf(stderr, "seed: %s\n", err->Message().c_str());
    std::exit(1);
  }
  std::vector<Brenk> brenks(kBrenks);
  for (int i = 0; i < kBrenks; ++i) {
    brenks[static_cast<std::size_t>(i)].ID = i + 1;
    brenks[static_cast<std::size_t>(i)].Author = "seed";
    // Gives each brenk a distinct seven-character colour, e.g. i=5 gives "#100005".
    brenks[static_cast<std::size_t>(i)].Color = "#" + std::to_string(100000 + i);
    brenks[static_cast<std::size_t>(i)].ParentBrenkID = -1;
  }
  std::vector<Source> sources(kSources);
  for (int i = 0; i < kSources; ++i) {
    sources[static_cast<std::size_t>(i)].ID = i + 1;
    sources[static_cast<std::size_t>(i)].Author = "seed";
    sources[static_cast<std::size_t>(i)].Title = "source " + std::to_string(i + 1);
  }
  std::vector<Question> questions(kQuestions);
  for (int i = 0; i < kQuestions; ++i) {
    questions[static_cast<std::size_t>(i)].ID = i + 1;
    questions[static_cast<std::size_t>(i)].Question = "question " + std::to_string(i + 1);
  }
  std::vector<Highlight> highlights(kHighlights);
  // Rows cycle through the foreign ids, so each question, brenk and source gets an equal share.
  // For example, i=201 gives question 2, brenk 2 and source 2. Start stays below 50000 (i=1352
  // gives 50024 % 50000 = 24), lengths run from 10 to 99, and timestamps rise by one second per
  // row.
  for (int i = 0; i < kHighlights; ++i) {
    Highlight& h = highlights[static_cast<std::size_t>(i)];
    h.ID = i + 1;
    h.Author = "author" + std::to_string(i % 7);
    h.QuestionID = i % kQuestions + 1;
    h.BrenkID = i % kBrenks + 1;
    h.SourceID = i % kSources + 1;
    h.Start = (i * 37) % 50000;
    h.Length = 10 + i % 90;
    h.Timestamp.unix_seconds = 1700000000 + i;
  }
  auto err = storage::WithTransaction(*db.DB(), [&](storage::Executor& tx) -> storage::Status {
    if (auto e = storage::InsertMany(tx, brenks)) return e;
    if (auto e = storage::InsertMany(tx, sources)) return e;
    if (auto e = storage::InsertMany(tx, questions)) return e;
    return storage::InsertMany(tx, highlights);
  });
  if (err) {
    std::fprintf(stderr, "seed: %s\n", err->Message().c_str());
    std::exit(1);
  }
  (void)db.Close();
}

// Fresh copies of the seeded project, one per connection.
std::vector<std::string> Copies(const std::string& seed, const std::string& dir, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    // Names are reused on every call (copy-0.tvn, copy-1.tvn, ...). overwrite_existing replaces
    // the rows an earlier run inserted, so each run starts from the seeded state.
    std::string p = dir + "/copy-" + std::to_string(i) + ".tvn";
    std::filesystem::copy_file(seed, p, std::filesystem::copy_options::overwrite_existing);
    out.push_back(p);
  }
  ::sync();  // the copies' pages must not be flushed during the measurement
  return out;
}

// The service under load: its standard output is read (and dropped) all along so that it never
// blocks on a full pipe.
class Service {
 public:
  // Any LOCAL= entry is dropped before LOCAL=1 is appended, so the child sees exactly one. The
  // pipe ends are close-on-exec, but the dup2 onto descriptor 1 is not, so only the write end
  // remains in the child, as its standard output. The child starts in cwd, the benchmark's
  // directory.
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
    // The parent must drop its own write end; otherwise read would never return 0 after the child
    // exits, and the reader thread could not be joined.
    close(out[1]);
    // Output is kept only until the port is known, and only a first line beginning "Port: " is
    // parsed. For example, "Port: 41235\n" gives substr(6, 5) = "41235". After that, every read is
    // discarded, which keeps the pipe drained.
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
    // Waits at most 400 × 50 ms = 20 s for the port line, then exits with 1.
    for (int i = 0; i < 400 && port_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (port_.load() == 0) {
      std::fprintf(stderr, "no Port: line from %s\n", binary.c_str());
      std::exit(1);
    }
  }
  // The kill must come first: the child's exit closes the pipe's last write end, which ends the
  // reader's loop so join can return. waitpid reaps the child.
  ~Service() {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    reader_.join();
  }
  uint16_t Port() const { return static_cast<uint16_t>(port_.load()); }

 private:
  pid_t pid_ = -1;
  std::atomic<int> port_{0};
  std::thread reader_;
};

// The GraphQL text travels as a JSON string inside json_data.
std::string Frame(const std::string& id, const std::string& request) {
  boost::json::object o{{"msg_id", id}, {"status", 0}, {"json_data", request}};
  return boost::json::serialize(o);
}

// A good reply echoes the id, has status 200 and no GraphQL errors ("data" comes before
// "errors", and no text the driver writes holds the key).
bool Good(const std::string& reply, const std::string& id) {
  // This is a byte-exact match. For id "r", the reply must begin
  // {"msg_id":"r","status":200,"json_data":{"data": so it depends on the service's key order and
  // the absence of whitespace.
  std::string prefix = "{\"msg_id\":\"" + id + "\",\"status\":200,\"json_data\":{\"data\":";
  return reply.rfind(prefix, 0) == 0 && reply.find("\"errors\":") == std::string::npos;
}

// requests counts every attempt, failed ones included, because a latency is recorded for each.
struct RunResult {
  std::size_t requests = 0;
  std::size_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
};

// Runs `step` back to back on n threads for the given time; step(i) does one request of
// thread i and tells whether it succeeded.
RunResult Drive(int n, double seconds, const std::function<bool(int)>& step) {
  RunResult total;
  std::mutex mu;
  // Threads spin on go until all are created. start is written before go is stored, so each thread
  // reads the final start and computes the same deadline.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  Clock::time_point start;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      std::vector<double> lat;
      lat.reserve(1 << 14);
      std::size_t failures = 0;
      while (!go.load()) std::this_thread::yield();
      Clock::time_point stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      while (Clock::now() < stop) {
        auto t0 = Clock::now();
        bool ok = step(i);
        auto t1 = Clock::now();
        if (!ok) ++failures;
        // Failed requests are timed too, so they enter the percentiles.
        lat.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // A thread gives up after its 101st failure, leaving the other threads to run until the
        // deadline.
        if (!ok && failures > 100) break;
      }
      // Each thread merges its counts once, at the end, under the mutex.
      std::lock_guard lock(mu);
      total.requests += lat.size();
      total.failures += failures;
      total.latencies_ms.insert(total.latencies_ms.end(), lat.begin(), lat.end());
    });
  }
  start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  // Elapsed time runs to the last join, so it includes the last request's overrun past the
  // deadline.
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return total;
}

// The bare loop: one single-insert transaction after another on each file, through the C API
// with the busy timeout the service sets and nothing else changed.
RunResult CommitLoop(const std::vector<std::string>& files, double seconds) {
  std::vector<sqlite3*> dbs;
  std::vector<sqlite3_stmt*> stmts;
  for (const std::string& f : files) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(f.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "open %s: %s\n", f.c_str(), sqlite3_errmsg(db));
      std::exit(1);
    }
    // Waits up to 10 s on a locked database before an error is returned.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    // The id is computed inside the statement as MAX + 1. Each execution of the single prepared
    // statement therefore inserts a new row after the previous commit's row.
    const char* sql =
        "INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, length, "
        "timestamp) VALUES ((SELECT MAX(\"highlightId\") + 1 FROM tbl_highlight), 'bare', 1, 1, 1, 0, 5, "
        "'2026-01-01 00:00:00+00:00')";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    dbs.push_back(db);
    stmts.push_back(st);
  }
  RunResult r = Drive(static_cast<int>(files.size()), seconds, [&](int i) {
    sqlite3* db = dbs[static_cast<std::size_t>(i)];
    sqlite3_stmt* st = stmts[static_cast<std::size_t>(i)];
    // A failed BEGIN counts as a failure without a COMMIT. A failed step still runs COMMIT but
    // returns false. reset readies the statement for the next call.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  });
  for (auto* st : stmts) sqlite3_finalize(st);
  for (auto* db : dbs) sqlite3_close(db);
  return r;
}

// n WebSocket connections to the service, connection i with the project files[i] open.
std::vector<std::unique_ptr<net::WsClient>> OpenClients(const Service& svc, const std::vector<std::string>& files) {
  // Each connection opens its own file with dbOpen and must get a good reply; any error exits with
  // 1 and prints the reply. The file name is serialized as a JSON string literal, so quotes and
  // backslashes in the path are escaped for the GraphQL text.
  std::vector<std::unique_ptr<net::WsClient>> clients;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto c = std::make_unique<net::WsClient>();
    if (std::string err = c->Connect("127.0.0.1", svc.Port(), "/"); !err.empty()) {
      std::fprintf(stderr, "connect %zu: %s\n", i, err.c_str());
      std::exit(1);
    }
    std::string open = Frame("open", "mutation { dbOpen(name: " + boost::json::serialize(boost::json::value(files[i])) +
                                         ", uuid: \"\") { status } }");
    std::string reply;
    if (!c->WriteText(open).empty() || !c->Read(reply).empty() || !Good(reply, "open")) {
      std::fprintf(stderr, "open %zu failed: %s\n", i, reply.c_str());
      std::exit(1);
    }
    clients.push_back(std::move(c));
  }
  return clients;
}

RunResult ServiceLoop(const Service& svc, const std::vector<std::string>& files, const std::string& request,
                      double seconds) {
  // Fresh connections are opened for each run. The frame is built once with id "r", and each step
  // blocks on its reply, so each connection has one request in flight.
  auto clients = OpenClients(svc, files);
  const std::string frame = Frame("r", request);
  RunResult r = Drive(static_cast<int>(clients.size()), seconds, [&](int i) {
    net::WsClient& c = *clients[static_cast<std::size_t>(i)];
    std::string reply;
    if (!c.WriteText(frame).empty() || !c.Read(reply).empty()) return false;
    return Good(reply, "r");
  });
  // 1000 is the WebSocket normal-closure code.
  for (auto& c : clients) (void)c->Close(1000, "");
  return r;
}

// The request run by connection servers of this process, server i with files[i] open.
RunResult DirectLoop(const std::vector<std::string>& files, const std::string& request, double seconds) {
  std::vector<std::unique_ptr<data_server::GraphqlServer>> servers;
  for (const std::string& f : files) {
    // One server per file, opened with the same dbOpen mutation the service receives. Each direct
    // run therefore writes to its own copy.
    servers.push_back(data_server::NewGraphqlServer(boost::uuids::uuid{}, nullptr, nullptr, true));
    auto r = servers.back()->ExecuteQuery("mutation { dbOpen(name: " + boost::json::serialize(boost::json::value(f)) +
                                          ", uuid: \"\") { status } }");
    if (r.HasErrors()) {
      std::fprintf(stderr, "open %s: %s\n", f.c_str(), r.json.c_str());
      std::exit(1);
    }
  }
  RunResult r = Drive(static_cast<int>(servers.size()), seconds, [&](int i) {
    // Success is judged only by the absence of GraphQL errors, with no check of the reply's shape.
    return !servers[static_cast<std::size_t>(i)]->ExecuteQuery(request).HasErrors();
  });
  for (auto& s : servers) s->Close(nullptr);
  return r;
}

// Takes the element at rank floor(p × (n − 1)). For 1000 samples, p = 0.99 gives k = 989 and p =
// 0.5 gives k = 499. nth_element partly reorders v, which is why v is taken by non-const
// reference; later calls work on any order.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// rows/s is requests/s times items per request. For example, 12 batch requests/s at 1000 items
// each prints 12000.
void Print(const char* name, int n, RunResult& r, int itemsPerRequest) {
  double rps = r.seconds > 0 ? static_cast<double>(r.requests) / r.seconds : 0;
  std::printf("%-12s %6d %12.0f %12.0f %9.3f %9.3f %8zu\n", name, n, rps, rps * itemsPerRequest,
              Percentile(r.latencies_ms, 0.50), Percentile(r.latencies_ms, 0.99), r.failures);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseOptions(argc, argv);
  std::string base = opt.dir.empty() ? std::filesystem::temp_directory_path().string() : opt.dir;
  // The process id keeps concurrent runs in the same base directory apart.
  std::string dir = base + "/tolvane-hwrite-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::string seed = dir + "/seed.tvn";
  Seed(seed);
  models::types::InitGraphQLTypes();
  models::InitDBWrapperType();
  data_server::mutations::InitResultTypes();
  // Set before any DirectLoop creates a GraphqlServer.
  models::defaultDBDriver = std::string(models::kDriverSQLite);

  // id 0 with the nine fields asked back. Question 1, brenk 7 and source 3 all exist in the seed.
  const std::string write =
      "mutation { highlightCreateOrUpdate(id: 0, author: \"bench\", questionId: 1, brenkId: 7, sourceId: 3, start: 120, "
      "length: 40) { id author questionId brenkId sourceId start length timestamp color } }";
  std::string batch = "mutation { highlightBatchCreateOrUpdate(highlights: [";
  // Item i=203, for example, gives question 4, brenk 4, source 4 and start 2030. All ids stay
  // within the seeded ranges.
  for (int i = 0; i < kBatchItems; ++i) {
    if (i) batch += ", ";
    batch += "{author: \"bench\", questionId: " + std::to_string(i % kQuestions + 1) +
             ", brenkId: " + std::to_string(i % kBrenks + 1) + ", sourceId: " + std::to_string(i % kSources + 1) +
             ", start: " + std::to_string(i * 10) + ", length: 9}";
  }
  batch += "]) { sourceIds questionIds highlights { id sourceId } } }";

  // Counts failed runs, not failed requests.
  int failures = 0;
  {
    // One service serves every run and every connection count. The enclosing block destroys it,
    // killing the child, before the directory is removed.
    Service svc(opt.binary, dir);
    std::printf("project files in %s, %d highlights each, %g s per run\n", dir.c_str(), kHighlights, opt.seconds);
    std::printf("%-12s %6s %12s %12s %9s %9s %8s\n", "run", "conns", "requests/s", "rows/s", "p50 ms", "p99 ms", "failed");
    for (int n : opt.connections) {
      // Every run gets new copies, so each of the five starts from the seeded state rather than
      // from the previous run's inserts.
      RunResult bare = CommitLoop(Copies(seed, dir, n), opt.seconds);
      Print("commit", n, bare, 1);
      RunResult w = ServiceLoop(svc, Copies(seed, dir, n), write, opt.seconds);
      Print("write", n, w, 1);
      RunResult b = ServiceLoop(svc, Copies(seed, dir, n), batch, opt.seconds);
      Print("batch", n, b, kBatchItems);
      RunResult dw = DirectLoop(Copies(seed, dir, n), write, opt.seconds);
      Print("direct-write", n, dw, 1);
      RunResult db = DirectLoop(Copies(seed, dir, n), batch, opt.seconds);
      Print("direct-batch", n, db, kBatchItems);
      // A run counts as failed if any reply failed or no request completed. Any such run makes the
      // exit status 1.
      for (RunResult* r : {&bare, &w, &b, &dw, &db}) {
        if (r->failures > 0 || r->requests == 0) ++failures;
      }
    }
  }
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
