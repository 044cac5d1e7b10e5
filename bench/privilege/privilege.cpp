// bench_privilege [--hung N] [--binary PATH] [--timeout S] [--short]
//                 [--flood] [--users N] [--opens N] [--wide] [--parked N]
//
// Starts `tolvane` in cloud mode (PostgreSQL from the PG* variables) with an account-service
// stand-in that grants one bystander "owner" on a fresh project and never answers anybody else.
// The bystander opens the project and sends `{ groupQueryList { id } }` back to back. First
// alone, then while N other users each send a dbOpen whose privilege lookup hangs: until the
// first of those dbOpens is answered (the account service's silence ends only with the lookup's
// time limit, TOLVANE_PRIVILEGE_TIMEOUT, --timeout when given), the bystander's queries are timed
// again. Prints the bystander's p50/p99/max in both phases, and how long each hung dbOpen took to
// be answered (counted from when it was sent; one that takes past three time limits is reported
// as not answered).
//
// --flood: the service runs with at most 4096 descriptors (as under `ulimit -n 4096`); --users
// (240) users each send one request of --opens (16) aliased dbOpens. Prints the service's
// descriptors and memory (before, peak and steady while the lookups hang, after), how many new
// HTTPS clients were served meanwhile (a ticket each), and the bystander's query times.
// --wide: two session threads; 2 clients each send 24 aliased dbOpens, then a bystander's new
// session sends its dbOpen: prints how long that dbOpen waited, and the 2 clients' replies.
// --parked N: N users each send one dbOpen (time limit 120 s unless --timeout): prints the
// service's descriptors once all are sent, and their peak.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "cloud_service.hpp"
#include "e2e/cloud_live.hpp"
#include "support/account_service.hpp"
#include "support/environment.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  bool flood = false, wide = false;
  int users = 240, opens = 16, parked = 0;
  int hung = 200;
  int timeout = 10;  // seconds, the service's default
  bool set_timeout = false;
  std::string binary = TOLVANE_DEFAULT_BINARY;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::size_t n = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Figures Summary(std::vector<double> v) {
  Figures f;
  f.n = v.size();
  if (v.empty()) return f;
  f.max = *std::max_element(v.begin(), v.end());
  f.p50 = bench::Percentile(v, 0.50);
  f.p99 = bench::Percentile(v, 0.99);
  return f;
}

void PrintFigures(const char* what, const Figures& f) {
  std::printf("%-44s %6zu   p50 %9.2f ms   p99 %9.2f ms   max %9.2f ms\n", what, f.n, f.p50, f.p99, f.max);
}

const char* const kQuery = "{ groupQueryList { id } }";

std::string Opens(int n, const std::string& project) {
  std::string r = "mutation {";
  for (int i = 0; i < n; ++i) {
    r += " o" + std::to_string(i) + ": dbOpen(name: \"bench\", uuid: \"" + project + "\") { status }";
  }
  return r + " }";
}

long Descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Samples the service's descriptors and resident memory every 50 ms while it runs.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { Loop(); }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Peak and median of the samples taken between two marks.
  struct Span {
    long peakFds = 0, medianFds = 0, peakKB = 0, medianKB = 0;
  };
  std::size_t Mark() {
    std::lock_guard lock(mu_);
    return fds_.size();
  }
  Span Between(std::size_t from, std::size_t to) {
    std::lock_guard lock(mu_);
    Span s;
    std::vector<long> f(fds_.begin() + static_cast<long>(from), fds_.begin() + static_cast<long>(to));
    std::vector<long> k(kb_.begin() + static_cast<long>(from), kb_.begin() + static_cast<long>(to));
    if (f.empty()) return s;
    s.peakFds = *std::max_element(f.begin(), f.end());
    s.peakKB = *std::max_element(k.begin(), k.end());
    std::nth_element(f.begin(), f.begin() + static_cast<long>(f.size() / 2), f.end());
    std::nth_element(k.begin(), k.begin() + static_cast<long>(k.size() / 2), k.end());
    s.medianFds = f[f.size() / 2];
    s.medianKB = k[k.size() / 2];
    return s;
  }

 private:
  void Loop() {
    while (!stop_.load()) {
      long fds = Descriptors(pid_), kb = bench::StatusKB(pid_, "VmRSS:");
      {
        std::lock_guard lock(mu_);
        fds_.push_back(fds);
        kb_.push_back(kb);
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  pid_t pid_;
  std::mutex mu_;
  std::vector<long> fds_, kb_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void PrintSpan(const char* what, const Sampler::Span& s) {
  std::printf("%-44s descriptors peak %6ld median %6ld   RSS peak %7.1f MB median %7.1f MB\n", what, s.peakFds,
              s.medianFds, s.peakKB / 1024.0, s.medianKB / 1024.0);
}

// Clients that each sent one request; their replies are read on threads of their own.
struct Senders {
  std::vector<std::unique_ptr<e2e::CloudClient>> clients;
  std::vector<double> answered;  // ms from the send, -1 when no reply came
  std::vector<std::string> firstError;
  std::atomic<int> replies{0};
  std::vector<std::thread> readers;
  Clock::time_point sent;

  void Read(std::chrono::milliseconds limit) {
    answered.assign(clients.size(), -1);
    firstError.assign(clients.size(), "");
    for (std::size_t i = 0; i < clients.size(); ++i) {
      readers.emplace_back([this, i, limit] {
        boost::json::value r = clients[i]->Reply("open", limit);
        if (!r.is_object()) return;
        answered[i] = Ms(Clock::now() - sent);
        if (const auto* e = r.at("json_data").as_object().if_contains("errors"); e && e->is_array() && !e->as_array().empty()) {
          firstError[i] = std::string(e->as_array()[0].at("message").as_string());
        }
        replies.fetch_add(1);
      });
    }
  }
  void Join() {
    for (auto& t : readers) t.join();
    readers.clear();
  }
};

int Flood(const Options& o, bench::CloudService& service, e2e::CloudClient& bystander, const std::string& project) {
  const pid_t pid = service.Pid();
  rlimit limit{};
  prlimit(pid, RLIMIT_NOFILE, nullptr, &limit);
  std::printf("flood: %d users x %d aliased dbOpens, service descriptor limit %ld, time limit %d s, binary %s\n",
              o.users, o.opens, static_cast<long>(limit.rlim_cur), o.timeout, o.binary.c_str());
  Sampler sampler(pid);
  std::this_thread::sleep_for(300ms);
  const std::size_t m0 = sampler.Mark();
  Senders s;
  for (int i = 0; i < o.users; ++i) {
    auto c = std::make_unique<e2e::CloudClient>(service.Port(), service.Tls(), bench::NewUUID());
    if (!c->Connect().ok()) {
      std::fprintf(stderr, "flood user %d could not connect\n", i);
      return 1;
    }
    s.clients.push_back(std::move(c));
  }
  std::this_thread::sleep_for(300ms);
  const std::size_t m1 = sampler.Mark();
  const std::string request = Opens(o.opens, project);
  s.sent = Clock::now();
  int unsent = 0;
  for (auto& c : s.clients) unsent += !c->Send("open", request).ok();
  s.Read(std::chrono::seconds(o.timeout * 3 + 30));
  // While the lookups hang: the bystander's queries back to back, and a new HTTPS client (a
  // ticket) every 250 ms.
  std::vector<double> during;
  int tickets = 0, ticketsServed = 0, seq = 0;
  auto nextTicket = Clock::now();
  while (s.replies.load() == 0 && Clock::now() - s.sent < std::chrono::seconds(o.timeout * 3)) {
    std::string id = "q" + std::to_string(seq++);
    auto t0 = Clock::now();
    if (!bystander.Send(id, kQuery).ok()) break;
    boost::json::value r = bystander.Reply(id, 30s);
    if (!r.is_object()) break;
    during.push_back(Ms(Clock::now() - t0));
    if (Clock::now() >= nextTicket) {
      ++tickets;
      ticketsServed += e2e::AskTicket(service.Port(), service.Tls(), bench::NewUUID()).is_object();
      nextTicket = Clock::now() + 250ms;
    }
  }
  const std::size_t m2 = sampler.Mark();
  s.Join();
  std::this_thread::sleep_for(2s);
  const std::size_t m3 = sampler.Mark();
  std::vector<double> after;
  for (int i = 0; i < 200; ++i) {
    std::string id = "a" + std::to_string(i);
    auto t0 = Clock::now();
    if (!bystander.Send(id, kQuery).ok()) break;
    if (!bystander.Reply(id, 30s).is_object()) break;
    after.push_back(Ms(Clock::now() - t0));
  }
  int served_after = 0;
  for (int i = 0; i < 5; ++i) served_after += e2e::AskTicket(service.Port(), service.Tls(), bench::NewUUID()).is_object();
  const std::size_t m4 = sampler.Mark();
  sampler.Stop();

  PrintSpan("service while the users connect", sampler.Between(m0, m1 + 1));
  PrintSpan("service while the lookups hang", sampler.Between(m1, m2));
  PrintSpan("service after the replies", sampler.Between(m3, m4));
  PrintFigures("bystander queries while the lookups hang", Summary(during));
  PrintFigures("bystander queries after", Summary(after));
  std::printf("new HTTPS clients served while the lookups hang: %d of %d; after: %d of 5\n", ticketsServed, tickets,
              served_after);
  std::vector<double> got;
  std::map<std::string, int> errors;
  for (std::size_t i = 0; i < s.answered.size(); ++i) {
    if (s.answered[i] >= 0) got.push_back(s.answered[i]);
    if (s.answered[i] >= 0) ++errors[s.firstError[i]];
  }
  PrintFigures("flood requests answered (from their send)", Summary(got));
  std::printf("flood requests unsent %d, not answered %zu; first errors:", unsent, s.answered.size() - got.size());
  for (auto& [e, n] : errors) std::printf(" [%s] x%d", e.empty() ? "none" : e.c_str(), n);
  std::printf("\n");
  return 0;
}

int Wide(const Options& o, bench::CloudService& service, const std::string& bystanderUser, const std::string& project) {
  std::printf("wide: 2 clients x 24 aliased dbOpens, 2 session threads, time limit %d s, binary %s\n", o.timeout,
              o.binary.c_str());
  Senders s;
  for (int i = 0; i < 2; ++i) {
    auto c = std::make_unique<e2e::CloudClient>(service.Port(), service.Tls(), bench::NewUUID());
    if (!c->Connect().ok()) return 1;
    s.clients.push_back(std::move(c));
  }
  const std::string request = Opens(24, project);
  s.sent = Clock::now();
  for (auto& c : s.clients) (void)c->Send("open", request);
  s.Read(std::chrono::seconds(o.timeout * 30 + 60));
  // Time for the 2 requests to reach their 17th dbOpen (after the first 16 questions' time
  // limit) when they would.
  std::this_thread::sleep_for(std::chrono::seconds(o.timeout + 2));
  auto t0 = Clock::now();
  e2e::CloudClient late(service.Port(), service.Tls(), bystanderUser);
  double waited = -1;
  if (auto connected = late.Connect(); connected.ok()) {
    boost::json::value r;
    if (late.Send("open", "mutation { dbOpen(name: \"bench\", uuid: \"" + project + "\") { status } }").ok()) {
      r = late.Reply("open", std::chrono::seconds(o.timeout * 30 + 60));
    }
    if (r.is_object()) {
      waited = Ms(Clock::now() - t0);
    } else {
      std::fprintf(stderr, "the bystander's new session got no reply: %s\n", late.LastText().c_str());
    }
  } else {
    std::fprintf(stderr, "the bystander's new session could not connect: %s\n", connected.error().Message().c_str());
  }
  s.Join();
  std::printf("bystander's new session: connect and dbOpen answered after %.1f ms\n", waited);
  for (std::size_t i = 0; i < 2; ++i) {
    std::printf("wide client %zu answered after %.1f ms: %s\n", i, s.answered[i],
                s.firstError[i].empty() ? "(no error)" : s.firstError[i].c_str());
  }
  return 0;
}

int Parked(const Options& o, bench::CloudService& service, const std::string& project) {
  const pid_t pid = service.Pid();
  std::printf("parked: %d users x 1 dbOpen, time limit %d s, binary %s\n", o.parked, o.timeout, o.binary.c_str());
  const long before = Descriptors(pid);
  Sampler sampler(pid);
  const std::size_t m0 = sampler.Mark();
  std::vector<std::unique_ptr<e2e::CloudClient>> clients;
  const std::string open = "mutation { dbOpen(name: \"bench\", uuid: \"" + project + "\") { status } }";
  int unsent = 0, refused = 0;
  for (int i = 0; i < o.parked; ++i) {
    auto c = std::make_unique<e2e::CloudClient>(service.Port(), service.Tls(), bench::NewUUID());
    if (!c->Connect().ok()) {
      ++refused;
      continue;
    }
    unsent += !c->Send("open", open).ok();
    clients.push_back(std::move(c));
  }
  std::this_thread::sleep_for(2s);
  const long parked = Descriptors(pid);
  const std::size_t m1 = sampler.Mark();
  sampler.Stop();
  auto span = sampler.Between(m0, m1);
  std::printf("descriptors before %ld, with %zu dbOpens parked %ld (peak %ld, %.2f per parked dbOpen); "
              "connections refused %d, unsent %d; RSS peak %.1f MB\n",
              before, clients.size(), parked, span.peakFds,
              clients.empty() ? 0.0 : static_cast<double>(parked - before) / static_cast<double>(clients.size()),
              refused, unsent, span.peakKB / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.binary = bench::BinaryPath(TOLVANE_DEFAULT_BINARY);
  for (bench::Args a(argc, argv); a.Next();) {
    if (a.Is("--hung")) {
      o.hung = std::stoi(a.Value());
    } else if (a.Is("--binary")) {
      o.binary = a.Value();
    } else if (a.Is("--timeout")) {
      o.timeout = std::stoi(a.Value());
      o.set_timeout = true;
    } else if (a.Is("--flood")) {
      o.flood = true;
    } else if (a.Is("--wide")) {
      o.wide = true;
    } else if (a.Is("--users")) {
      o.users = std::stoi(a.Value());
    } else if (a.Is("--opens")) {
      o.opens = std::stoi(a.Value());
    } else if (a.Is("--parked")) {
      o.parked = std::stoi(a.Value());
    } else if (a.Is("--short")) {
      o.hung = 8;
      o.timeout = 1;
      o.set_timeout = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--hung N] [--binary PATH] [--timeout S] [--short] [--flood] [--users N] "
                   "[--opens N] [--wide] [--parked N]\n",
                   argv[0]);
      return 2;
    }
  }
  if (testdb::EnvOr("PGHOST").empty()) {
    std::fprintf(stderr, "bench_privilege needs the PG* variables of a PostgreSQL server\n");
    return 2;
  }
  testdb::TempDir dir("tolvane-bench-privilege-");
  if (!e2e::MakeCertFiles(e2e::CertIn(dir.Path())).ok()) return 1;
  testdb::AccountService account;
  account.SetDefault({200, "", /*never=*/true});
  std::string project = bench::CreateDatabase();
  if (project.empty()) return 1;
  const std::string bystanderUser = bench::NewUUID();
  account.Grant(bystanderUser, project, "owner");

  std::vector<std::pair<std::string, std::string>> extra;
  if (o.parked > 0 && !o.set_timeout) {
    o.timeout = 120;
    o.set_timeout = true;
  }
  if (o.set_timeout) extra.emplace_back("TOLVANE_PRIVILEGE_TIMEOUT", std::to_string(o.timeout));
  if (o.wide) {
    extra.emplace_back("TOLVANE_SESSION_THREADS", "2");
    extra.emplace_back("TOLVANE_IO_THREADS", "2");
  }
  if (o.parked > 0) extra.emplace_back("TOLVANE_WS_READ_DEADLINE", "600");
  // This process holds the clients' sockets and the stand-in's side of every lookup.
  // Each client holds its socket and its own event loop's descriptors. Raised past the hard limit
  // where this process may (as root); the service gets its own limit below.
  rlimit own{};
  if (getrlimit(RLIMIT_NOFILE, &own) == 0) {
    rlimit more{200000, 200000};
    if (own.rlim_max >= more.rlim_max || setrlimit(RLIMIT_NOFILE, &more) != 0) {
      own.rlim_cur = own.rlim_max;
      setrlimit(RLIMIT_NOFILE, &own);
    }
  }
  bench::CloudService service(o.binary, dir.Path(), account.Endpoint(), extra);
  if (o.flood || o.parked > 0) {
    // As under `ulimit -n 4096`; the parked case keeps this machine's usual 20,000.
    rlimit limit{o.flood ? 4096u : 20000u, o.flood ? 4096u : 20000u};
    if (prlimit(service.Pid(), RLIMIT_NOFILE, &limit, nullptr) != 0) std::perror("prlimit");
  }
  const uint16_t port = service.Port();
  const net::ClientOptions& tls = service.Tls();
  int status = 1;
  auto finish = [&] {
    bench::DropDatabase(project);
    return status;
  };
  if (!service.WaitUp()) {
    std::fprintf(stderr, "the service did not start\n");
    return finish();
  }

  e2e::CloudClient bystander(port, tls, bystanderUser);
  if (!bystander.Connect().ok() ||
      !bystander.Ask("open", "mutation { dbOpen(name: \"bench\", uuid: \"" + project + "\") { status } }").is_object()) {
    std::fprintf(stderr, "the bystander could not open its project\n");
    return finish();
  }
  if (o.flood || o.wide || o.parked > 0) {
    status = o.flood ? Flood(o, service, bystander, project)
                     : o.wide ? Wide(o, service, bystanderUser, project) : Parked(o, service, project);
    return finish();
  }
  int seq = 0;
  // One query of the bystander; its time in ms, or a negative value when no reply came.
  auto ask = [&] {
    std::string id = "q" + std::to_string(seq++);
    auto t0 = Clock::now();
    if (!bystander.Send(id, kQuery).ok()) return -1.0;
    boost::json::value r = bystander.Reply(id, std::chrono::seconds(o.timeout * 3 + 30));
    return r.is_object() ? Ms(Clock::now() - t0) : -1.0;
  };
  std::vector<double> alone;
  for (auto until = Clock::now() + 2s; Clock::now() < until;) {
    double ms = ask();
    if (ms < 0) break;
    alone.push_back(ms);
  }

  // The hung users connect first, then all send their dbOpen at once.
  std::vector<std::unique_ptr<e2e::CloudClient>> hung;
  for (int i = 0; i < o.hung; ++i) {
    auto c = std::make_unique<e2e::CloudClient>(port, tls, bench::NewUUID());
    if (!c->Connect().ok()) {
      std::fprintf(stderr, "hung user %d could not connect\n", i);
      return finish();
    }
    hung.push_back(std::move(c));
  }
  const std::string open = "mutation { dbOpen(name: \"bench\", uuid: \"" + project + "\") { status } }";
  std::vector<double> answered(hung.size(), -1);
  std::atomic<int> first_answer{0};
  std::vector<std::thread> readers;
  const auto limit = std::chrono::seconds(o.timeout * 3);
  auto sent = Clock::now();
  for (std::size_t i = 0; i < hung.size(); ++i) {
    if (!hung[i]->Send("open", open).ok()) std::fprintf(stderr, "hung user %zu could not send\n", i);
  }
  for (std::size_t i = 0; i < hung.size(); ++i) {
    readers.emplace_back([&, i] {
      boost::json::value r = hung[i]->Reply("open", std::chrono::duration_cast<std::chrono::milliseconds>(limit));
      if (r.is_object()) {
        answered[i] = Ms(Clock::now() - sent);
        first_answer.store(1);
      }
    });
  }
  std::vector<double> during;
  while (first_answer.load() == 0 && Clock::now() - sent < limit) {
    double ms = ask();
    // A query whose reply came after the first hung answer still waited through the hang.
    if (ms < 0) break;
    during.push_back(ms);
  }
  for (auto& t : readers) t.join();
  std::vector<double> got;
  std::size_t within = 0;
  for (double a : answered) {
    if (a < 0) continue;
    got.push_back(a);
    within += a <= o.timeout * 1000.0 + 1000.0;
  }

  std::printf("%d hung lookups, time limit %d s, binary %s\n", o.hung, o.timeout, o.binary.c_str());
  PrintFigures("bystander queries alone", Summary(alone));
  PrintFigures("bystander queries while the lookups hang", Summary(during));
  PrintFigures("hung dbOpens answered (from their send)", Summary(got));
  std::printf("hung dbOpens answered within the limit + 1 s: %zu of %zu; not answered within %d s: %zu\n", within,
              answered.size(), o.timeout * 3, answered.size() - got.size());
  status = 0;
  return finish();
}
