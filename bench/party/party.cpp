// bench_party [--seconds S] [--members 2,10,50] [--idle N] [--binary PATH] [--short] [--stall]
//
// Starts `tolvane` in cloud mode (PostgreSQL from the PG* variables, an account-service stand-in
// that grants "write" to everybody) and, for each party size P, connects P members over TLS to
// one fresh project. Each member sends highlightCreateOrUpdate back to back (the next one once
// its own reply is back) for S seconds while reading every frame the party pushes. Prints the
// mutations per second delivered to every member, the frames per second out of the service,
// and p50/p99 of the time from a send until the last member has the reply. Then the same with
// one more member that never reads. Last, N idle cloud connections: the service's resident
// memory and thread count with 10 and with N of them.
//
// --stall: instead, a party of 2 (the bystanders) works for S seconds while another project's
// database is locked (the benchmark holds an exclusive lock on its tbl_chat) and a member
// joins that project, so that its party's counters wait for the lock all along; then the
// same while a member of that project waits on the lock with a request and is revoked. The lock
// goes at the end of the S seconds. Prints the bystanders' figures as above, with the longest
// wait.
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "cloud_service.hpp"
#include "e2e/cloud_env.hpp"
#include "e2e/cloud_live.hpp"
#include "support/account_service.hpp"
#include "support/environment.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  double seconds = 5;
  std::vector<int> members{2, 10, 50};
  int idle = 1000;
  std::string binary = TOLVANE_DEFAULT_BINARY;
  bool stall = false;
};

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

using bench::CreateDatabase;
using bench::DropDatabase;
using bench::NewUUID;

long StatusValue(pid_t pid, const char* field) { return bench::StatusKB(pid, field); }

struct PartyRun {
  double rate = 0;         // mutations per second that reached every member
  double frames = 0;       // frames per second out of the service
  double p50 = 0, p99 = 0;  // ms from send until the last member had it
  double max = 0;
  std::uint64_t incomplete = 0;
};

// Times of one mutation: sent, and received by how many members, the last one when.
struct Slot {
  std::atomic<std::int64_t> sent{0};
  std::atomic<int> got{0};
  std::atomic<std::int64_t> last{0};
};

std::int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

PartyRun RunParty(uint16_t port, const net::ClientOptions& tls, testdb::AccountService& account, int p,
                  double seconds, bool withStuck, const std::function<void()>& atStart = nullptr,
                  const std::function<void()>& atEnd = nullptr) {
  PartyRun out;
  std::string project = CreateDatabase();
  if (project.empty()) return out;
  std::vector<std::unique_ptr<e2e::CloudClient>> members;
  for (int i = 0; i < p + (withStuck ? 1 : 0); ++i) {
    std::string user = NewUUID();
    account.Grant(user, project, "write");
    net::ClientOptions o = tls;
    bool stuck = withStuck && i == p;
    if (stuck) o.receive_buffer = 4096;
    auto c = std::make_unique<e2e::CloudClient>(port, o, user);
    if (!c->Connect().ok()) {
      std::fprintf(stderr, "member %d could not connect\n", i);
      return out;
    }
    boost::json::value r = c->Ask("open", "mutation { dbOpen(name: \"bench\", uuid: \"" + project + "\") { status } }");
    if (!r.is_object()) {
      std::fprintf(stderr, "member %d could not open\n", i);
      return out;
    }
    if (i == 0) {
      (void)c->Ask("b", R"(mutation { brenkCreateOrUpdate(id: 1, author: "a", color: "#000", parentBrenkId: -1, title: "t", x: 0, y: 0) { id } })");
      (void)c->Ask("s", R"(mutation { sourceCreateOrUpdate(id: 1, author: "a", icon: "doc", title: "s") { id } })");
    }
    members.push_back(std::move(c));
  }
  constexpr int kMaxPerMember = 1 << 16;
  std::vector<Slot> slots(static_cast<std::size_t>(p) * kMaxPerMember);
  std::atomic<bool> stop{false};
  std::vector<int> sentBy(static_cast<std::size_t>(p), 0);
  std::atomic<std::uint64_t> frames{0};
  auto record = [&](const boost::json::value& v) {
    frames.fetch_add(1, std::memory_order_relaxed);
    if (!v.is_object()) return;
    const auto* id = v.as_object().if_contains("msg_id");
    if (!id || !id->is_string()) return;
    std::string_view s = id->as_string();
    if (s.size() < 2 || s[0] != 'm') return;
    auto dash = s.find('-');
    int who = std::atoi(std::string(s.substr(1, dash - 1)).c_str());
    int seq = std::atoi(std::string(s.substr(dash + 1)).c_str());
    Slot& slot = slots[static_cast<std::size_t>(who) * kMaxPerMember + static_cast<std::size_t>(seq)];
    std::int64_t t = Now();
    slot.got.fetch_add(1);
    std::int64_t prev = slot.last.load();
    while (prev < t && !slot.last.compare_exchange_weak(prev, t)) {
    }
  };
  const std::string mutation =
      R"(mutation { highlightCreateOrUpdate(id: 0, author: "a", questionId: 1, brenkId: 1, sourceId: 1, start: 0, length: 4) { id } })";
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < p; ++i) {
    threads.emplace_back([&, i] {
      e2e::CloudClient& c = *members[static_cast<std::size_t>(i)];
      int seq = 0;
      while (!stop.load() && seq < kMaxPerMember) {
        std::string id = "m" + std::to_string(i) + "-" + std::to_string(seq);
        slots[static_cast<std::size_t>(i) * kMaxPerMember + static_cast<std::size_t>(seq)].sent = Now();
        if (!c.Send(id, mutation).ok()) break;
        ++seq;
        for (;;) {
          boost::json::value v = c.Next(10s);
          if (v.is_null()) {
            sentBy[static_cast<std::size_t>(i)] = seq;  // the unanswered one counts as incomplete
            return;
          }
          record(v);
          if (v.at("msg_id") == boost::json::value(id)) break;
        }
      }
      sentBy[static_cast<std::size_t>(i)] = seq;
      // Drain what the others still send.
      for (;;) {
        boost::json::value v = c.Next(1s);
        if (v.is_null()) break;
        record(v);
      }
    });
  }
  if (atStart) atStart();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  if (atEnd) atEnd();
  auto end = Clock::now();
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(end - start).count();
  std::vector<double> lat;
  std::uint64_t complete = 0;
  for (int i = 0; i < p; ++i) {
    for (int k = 0; k < sentBy[static_cast<std::size_t>(i)]; ++k) {
      Slot& s = slots[static_cast<std::size_t>(i) * kMaxPerMember + static_cast<std::size_t>(k)];
      if (s.got.load() >= p) {
        ++complete;
        lat.push_back(static_cast<double>(s.last.load() - s.sent.load()) / 1e6);
      } else {
        ++out.incomplete;
      }
    }
  }
  out.rate = static_cast<double>(complete) / elapsed;
  out.frames = static_cast<double>(frames.load()) / elapsed;
  out.p50 = bench::Percentile(lat, 0.50);
  out.p99 = bench::Percentile(lat, 0.99);
  out.max = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  members.clear();
  DropDatabase(project);
  return out;
}

// An open transaction that holds an exclusive lock on tbl_chat of one database.
class TableLock {
 public:
  explicit TableLock(const std::string& db) : c_(PQconnectdb(("dbname=" + db).c_str())) {
    ok_ = PQstatus(c_) == CONNECTION_OK && Exec("BEGIN") && Exec("LOCK TABLE tbl_chat IN ACCESS EXCLUSIVE MODE");
    if (!ok_) std::fprintf(stderr, "lock: %s", PQerrorMessage(c_));
  }
  ~TableLock() {
    if (PQstatus(c_) == CONNECTION_OK) (void)Exec("ROLLBACK");
    PQfinish(c_);
  }
  bool Ok() const { return ok_; }
  // Whether some session of the database waits for a lock.
  bool SomeoneWaits() {
    PGresult* r = PQexec(c_, "SELECT count(*) FROM pg_locks WHERE NOT granted AND database = "
                             "(SELECT oid FROM pg_database WHERE datname = current_database())");
    bool waits = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && std::atoi(PQgetvalue(r, 0, 0)) > 0;
    PQclear(r);
    return waits;
  }

 private:
  bool Exec(const char* sql) {
    PGresult* r = PQexec(c_, sql);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  PGconn* c_;
  bool ok_ = false;
};

void PrintRun(const char* what, const PartyRun& r) {
  std::printf("%s: %8.0f mutations/s to all, p50 %7.2f ms, p99 %7.2f ms, max %8.2f ms, incomplete %llu\n", what, r.rate,
              r.p50, r.p99, r.max, static_cast<unsigned long long>(r.incomplete));
}

// The bystander party of 2 while project A's database is locked, once with a party of A
// forming and once with a member of A revoked while its request waits.
void RunStalls(uint16_t port, const net::ClientOptions& tls, testdb::AccountService& account, double seconds,
               const std::string& internalKey) {
  PrintRun("party 2, nothing stalled                      ", RunParty(port, tls, account, 2, seconds, false));
  for (bool leave : {false, true}) {
    std::string projectA = CreateDatabase();
    if (projectA.empty()) return;
    auto member = [&](const std::string& right) {
      std::string user = NewUUID();
      account.Grant(user, projectA, right);
      auto c = std::make_unique<e2e::CloudClient>(port, tls, user);
      if (!c->Connect().ok()) return std::unique_ptr<e2e::CloudClient>();
      return c;
    };
    const std::string open = "mutation { dbOpen(name: \"a\", uuid: \"" + projectA + "\") { status } }";
    {
      // The tables of A exist before the lock; its party goes with this member.
      auto maker = member("owner");
      if (!maker || !maker->Ask("o", open).is_object()) return;
    }
    std::unique_ptr<e2e::CloudClient> stalled = member("write");
    if (!stalled) return;
    if (leave && !stalled->Ask("o", open).is_object()) return;
    std::unique_ptr<TableLock> lock;
    std::thread hook;
    auto stall = [&] {
      lock = std::make_unique<TableLock>(projectA);
      if (!lock->Ok()) return;
      (void)stalled->Send("s", leave ? "{ chatMessageQueryList { id } }" : open);
      for (int i = 0; i < 500 && !lock->SomeoneWaits(); ++i) std::this_thread::sleep_for(10ms);
      if (!leave) return;
      // The owner revokes the waiting member through the privilege hook, which waits as long.
      std::string body = R"({"user": ")" + stalled->User() + R"(", "project": ")" + projectA + R"(", "revoke": true})";
      hook = std::thread([port, tls, internalKey, body] {
        net::HttpClient http("127.0.0.1", port, tls);
        net::Headers h;
        h.Add("Authorization", "Bearer " + internalKey);
        net::HttpReply reply;
        (void)http.Do("POST", "/v1/internal/partyhook", h, body, reply);
      });
      std::this_thread::sleep_for(100ms);
    };
    // The lock goes at the end of the window: what waited for it is answered then.
    PartyRun r = RunParty(port, tls, account, 2, seconds, false, stall, [&] { lock.reset(); });
    if (hook.joinable()) hook.join();
    PrintRun(leave ? "party 2, a member of A revoked while it waits" : "party 2, a party of A forming              ", r);
    stalled.reset();
    DropDatabase(projectA);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.binary = bench::BinaryPath(TOLVANE_DEFAULT_BINARY);
  for (bench::Args a(argc, argv); a.Next();) {
    if (a.Is("--seconds")) {
      o.seconds = std::stod(a.Value());
    } else if (a.Is("--members")) {
      o.members = bench::IntList(a.Value());
    } else if (a.Is("--idle")) {
      o.idle = std::stoi(a.Value());
    } else if (a.Is("--binary")) {
      o.binary = a.Value();
    } else if (a.Is("--stall")) {
      o.stall = true;
    } else if (a.Is("--short")) {
      o.seconds = 0.5;
      o.members = {2, 3};
      o.idle = 20;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--members 2,10,50] [--idle N] [--binary PATH] [--short] [--stall]\n", argv[0]);
      return 2;
    }
  }
  if (testdb::EnvOr("PGHOST").empty()) {
    std::fprintf(stderr, "bench_party needs the PG* variables of a PostgreSQL server\n");
    return 2;
  }
  testdb::TempDir dir("tolvane-bench-party-");
  if (!e2e::MakeCertFiles(e2e::CertIn(dir.Path())).ok()) return 1;
  testdb::AccountService account;
  bench::CloudService service(o.binary, dir.Path(), account.Endpoint());
  const uint16_t port = service.Port();
  const net::ClientOptions& tls = service.Tls();
  if (!service.WaitUp()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  std::printf("load before: %s\n", LoadAverage().c_str());
  if (o.stall) {
    RunStalls(port, tls, account, o.seconds, std::string(e2e::kInternalKey));
    std::printf("load after: %s\n", LoadAverage().c_str());
    return 0;
  }
  for (int p : o.members) {
    for (bool stuck : {false, true}) {
      PartyRun r = RunParty(port, tls, account, p, o.seconds, stuck);
      std::printf("party %3d%s: %8.0f mutations/s to all, %9.0f frames/s out, p50 %7.2f ms, p99 %7.2f ms, incomplete %llu\n",
                  p, stuck ? " + 1 not reading" : "                 ", r.rate, r.frames, r.p50, r.p99,
                  static_cast<unsigned long long>(r.incomplete));
    }
  }
  // Idle cloud connections.
  std::vector<std::unique_ptr<e2e::CloudClient>> idle;
  auto figures = [&](std::size_t n) {
    while (idle.size() < n) {
      auto c = std::make_unique<e2e::CloudClient>(port, tls, NewUUID());
      if (!c->Connect().ok()) {
        std::fprintf(stderr, "idle connection %zu failed\n", idle.size());
        return;
      }
      idle.push_back(std::move(c));
    }
    std::this_thread::sleep_for(500ms);
    std::printf("%5zu idle cloud connections: VmRSS %ld kB, Threads %ld\n", n, StatusValue(service.Pid(), "VmRSS:"),
                StatusValue(service.Pid(), "Threads:"));
  };
  figures(0);
  figures(10);
  figures(static_cast<std::size_t>(o.idle));
  std::printf("load after: %s\n", LoadAverage().c_str());
  return 0;
}
