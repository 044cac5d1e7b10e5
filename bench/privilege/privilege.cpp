// bench_privilege [--hung N] [--binary PATH] [--timeout S] [--short]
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
#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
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
    } else if (a.Is("--short")) {
      o.hung = 8;
      o.timeout = 1;
      o.set_timeout = true;
    } else {
      std::fprintf(stderr, "usage: %s [--hung N] [--binary PATH] [--timeout S] [--short]\n", argv[0]);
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
  if (o.set_timeout) extra.emplace_back("TOLVANE_PRIVILEGE_TIMEOUT", std::to_string(o.timeout));
  bench::CloudService service(o.binary, dir.Path(), account.Endpoint(), extra);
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
