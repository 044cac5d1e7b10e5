// bench_highlight_window [--seconds S] [--connections 1,16] [--project PATH]
//
// Generates (or reuses, with --project) a project of 100,000 highlights over 500 sources of
// 20,000 positions and 5 questions, 1,000 brenks in three levels and 10,000 memos; then, for
// each connection count N, runs N threads that each open the project on a GraphQL server of
// their own and ask highlightQueryListWithOffset (source 1, question 1, window 0+5000, the nine
// Highlight fields) back to back. Prints requests per second, p50 and p99 for the whole request
// and, apart, for the statement alone on one handle per thread, and the statement's plan.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data_server/graphql_server.hpp"
#include "models/config.hpp"
#include "models/db_wrapper.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/queries/highlight_queries.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/records.hpp"
#include "storage/mapper.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Writes the project with a fixed seed, so the positions, brenks and sources chosen repeat from
// run to run, but timestamps come from Now. Any open or insert failure ends the process with
// status 1.
void Seed(const std::string& path) {
  using namespace models::types;
  models::DBWrapper db = models::NewDBWrapper("sqlite3");
  if (auto err = db.Open(path, "")) {
    std::fprintf(stderr, "open: %s\n", err->Message().c_str());
    std::exit(1);
  }
  std::mt19937_64 rng(42);
  // Inclusive at both ends, as uniform_int_distribution is.
  auto between = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  std::vector<Brenk> brenks;
  for (std::int64_t i = 1; i <= 1000; ++i) {
    // The parent formula gives: brenk 11 → 1, brenk 100 → 99 % 10 + 1 = 10, brenk 101 → 11, brenk
    // 1000 → 899 % 90 + 11 = 100.
    Brenk b{};
    b.ID = i;
    b.Author = "ann";
    b.Color = "#" + std::to_string(100000 + i);
    // 10 roots, 90 children, 900 grandchildren.
    b.ParentBrenkID = i <= 10 ? -1 : i <= 100 ? (i - 1) % 10 + 1 : (i - 101) % 90 + 11;
    brenks.push_back(b);
  }
  std::vector<Source> sources;
  for (std::int64_t i = 1; i <= 500; ++i) {
    Source s{};
    s.ID = i;
    s.Author = "ann";
    s.Title = "Source " + std::to_string(i);
    sources.push_back(s);
  }
  std::vector<Highlight> highlights;
  for (std::int64_t i = 1; i <= 100000; ++i) {
    Highlight h{};
    h.ID = i;
    h.Author = i % 3 ? "ann" : "bob";
    h.QuestionID = between(1, 5);
    h.BrenkID = between(1, 1000);
    h.SourceID = between(1, 500);
    h.Length = between(10, 300);
    // The upper bound keeps start + length within the 20,000 positions; a length of 300 allows
    // starts up to 19,700.
    h.Start = between(0, 20000 - h.Length);
    h.Timestamp = json::Time::Now();
    highlights.push_back(h);
  }
  std::vector<Memo> memos;
  for (std::int64_t i = 1; i <= 10000; ++i) {
    Memo m{};
    m.ID = i;
    m.Author = "ann";
    m.Content = "memo " + std::to_string(i);
    m.QuestionID = between(1, 5);
    m.SourceID = between(1, 500);
    m.Length = between(10, 300);
    m.Start = between(0, 20000 - m.Length);
    m.Timestamp = json::Time::Now();
    memos.push_back(m);
  }
  // All four kinds go in one transaction. The || chain stops at the first insert that returns an
  // error, and Commit runs only when every insert succeeded.
  auto tx = db.DB()->Begin();
  if (!tx) std::exit(1);
  if (storage::InsertMany(*tx, brenks) || storage::InsertMany(*tx, sources) ||
      storage::InsertMany(*tx, highlights) || storage::InsertMany(*tx, memos) || tx->Commit()) {
    std::fprintf(stderr, "seeding failed\n");
    std::exit(1);
  }
  (void)db.Close();
}

// Latencies are in milliseconds. failed counts calls that returned false; those calls are still
// counted in rps and the percentiles.
struct Figures {
  double rps = 0, p50 = 0, p99 = 0;
  double cpu = 0;  // CPU milliseconds (user + system) per request: what the figures cost on an idle machine
  std::int64_t failed = 0;
};

// CPU time of the calling thread only (RUSAGE_THREAD). It must be read on the worker thread
// itself, as Drive does before and after each loop.
double ThreadCPUms() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

template <class Fn>
Figures Drive(int connections, double seconds, Fn makeWorker) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(connections));
  std::atomic<std::int64_t> failed{0};
  std::vector<double> cpu(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  // Made one after another: project opens write (repairs, views) and would meet each other.
  using Worker = decltype(makeWorker());
  std::vector<Worker> workers;
  for (int c = 0; c < connections; ++c) workers.push_back(makeWorker());
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      Worker& once = workers[static_cast<std::size_t>(c)];
      while (!go) std::this_thread::yield();
      double cpu0 = ThreadCPUms();
      while (!stop) {
        auto t0 = Clock::now();
        // A failed call still has its latency recorded below.
        if (!once()) ++failed;
        lat[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      cpu[static_cast<std::size_t>(c)] = ThreadCPUms() - cpu0;
    });
  }
  auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failed = failed;
  // When no call completed, only failed is filled in and the other figures stay 0.
  if (all.empty()) return f;
  for (double c : cpu) f.cpu += c;
  f.cpu /= static_cast<double>(all.size());
  f.rps = static_cast<double>(all.size()) / elapsed;
  // p50 is the middle sample. For p99 with 250 samples the index is min(249, 247) = 247; the min
  // keeps the index in range when the size is small.
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  std::vector<int> connections{1, 16};
  std::string project;
  // Per-connection settings tried on the bench's own handles (nothing is written to the file).
  std::string pragma;
  // Flags are read in pairs. An unknown flag skips its value, and a last flag that has no value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") {
      seconds = std::stod(argv[i + 1]);
    } else if (a == "--pragma") {
      pragma = argv[i + 1];
    } else if (a == "--project") {
      project = argv[i + 1];
    } else if (a == "--connections") {
      connections.clear();
      std::string list = argv[i + 1];
      // "1,16" gives 1 and 16. When find returns npos, substr takes the rest of the string and the
      // loop ends.
      for (std::size_t p = 0; p < list.size();) {
        std::size_t comma = list.find(',', p);
        connections.push_back(std::stoi(list.substr(p, comma - p)));
        p = comma == std::string::npos ? list.size() : comma + 1;
      }
    }
  }
  // Type and driver registration comes before any wrapper or server is made, and SQLite is set as
  // the default driver.
  models::types::InitGraphQLTypes();
  models::InitDBWrapperType();
  models::defaultDBDriver = std::string(models::kDriverSQLite);
  std::filesystem::path dir;
  // A temporary directory is made only when --project is absent, and only that directory is
  // removed at the end. A --project path that does not exist is seeded and kept.
  if (project.empty()) {
    dir = std::filesystem::temp_directory_path() / ("tolvane-bench-window-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    project = (dir / "p.tvn").string();
    auto t0 = Clock::now();
    Seed(project);
    std::printf("seeded %s in %.1f s\n", project.c_str(), std::chrono::duration<double>(Clock::now() - t0).count());
  } else if (!std::filesystem::exists(project)) {
    Seed(project);
  }

  const std::string request =
      "{ highlightQueryListWithOffset(questionId: 1, sourceId: 1, sourceOffset: 0, sourceLength: 5000) "
      "{ id author questionId brenkId sourceId start length timestamp color } }";
  const models::queries::SourceWindow window{1, 1, 0, 5000};

  {
    // Prints the window's row count and the plan of a similar statement over v_highlight. Column 3
    // of EXPLAIN QUERY PLAN is SQLite's detail text.
    auto conn = storage::OpenSQLite(project);
    auto rows = models::queries::HighlightListWithOffset(**conn, true, window);
    std::printf("window rows: %zu\n", rows.size());
    auto plan = (*conn)->Query(
        "EXPLAIN QUERY PLAN SELECT * FROM v_highlight AS t1 WHERE t1.\"sourceId\"=1 AND t1.\"questionId\"=1");
    if (plan) {
      for (std::size_t r = 0; r < plan->Size(); ++r) std::printf("plan: %s\n", plan->At(r, 3).AsText().value_or("").c_str());
    }
  }

  for (int n : connections) {
    Figures stmt = Drive(n, seconds, [&] {
      auto conn = storage::OpenSQLite(project);
      if (!pragma.empty()) (void)(*conn)->Exec(pragma);
      return [c = *conn, &window] { return !models::queries::HighlightListWithOffset(*c, true, window).empty(); };
    });
    std::printf("window statement  %3d connections: %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  cpu %5.2f ms/req  failed %lld\n", n,
                stmt.rps, stmt.p50, stmt.p99, stmt.cpu, static_cast<long long>(stmt.failed));
    // Each connection gets a GraphqlServer of its own that opens the project through dbOpen. An
    // open error is only printed, so it shows up as failed requests. A reply of 100 bytes or less
    // counts as a failure.
    Figures full = Drive(n, seconds, [&] {
      auto server = std::shared_ptr<data_server::GraphqlServer>(
          data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true));
      auto open = server->ExecuteQuery("mutation { dbOpen(name: \"" + project + "\", uuid: \"\") { status } }");
      if (open.HasErrors()) std::fprintf(stderr, "dbOpen: %s\n", open.json.c_str());
      if (!pragma.empty()) {
        if (auto lease = server->env->Use()) (void)lease->db->Exec(pragma);
      }
      return [server, &request] {
        auto r = server->ExecuteQuery(request);
        return !r.HasErrors() && r.json.size() > 100;
      };
    });
    std::printf("window GraphQL    %3d connections: %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  cpu %5.2f ms/req  failed %lld\n", n,
                full.rps, full.p50, full.p99, full.cpu, static_cast<long long>(full.failed));
  }
  // The other reads of the family, one handle, a few runs each.
  {
    auto conn = storage::OpenSQLite(project);
    if (!pragma.empty()) (void)(*conn)->Exec(pragma);
    storage::Executor& db = **conn;
    std::vector<std::int64_t> brenks;
    // Brenks 37, 74, …, 740.
    for (std::int64_t b = 1; b <= 20; ++b) brenks.push_back(b * 37);
    struct Read {
      const char* name;
      std::function<std::size_t()> run;
    };
    const Read reads[] = {
        {"memo window", [&] { return models::queries::MemoListWithOffset(db, true, window).size(); }},
        {"by source, question and 20 brenks",
         [&] { return models::queries::HighlightListBySourceQuestionAndBrenks(db, 1, 1, brenks).size(); }},
        {"overlap count of two brenks",
         [&] { return static_cast<std::size_t>(models::queries::HighlightOverlapCount(db, 37, 74)); }},
        {"max highlights count", [&] { return static_cast<std::size_t>(models::queries::MaxHighlightsCount(db)); }},
        {"overview per source for a brenk",
         [&] { return models::queries::HighlightsOverviewPerSourceForBrenk(db, 37).size(); }},
    };
    for (const Read& r : reads) {
      // The first run warms the caches and gives the size printed. The loop then runs for at least
      // one second and at least three times, and wall and CPU time are averaged per run.
      std::size_t n = r.run();  // warm
      int runs = 0;
      double cpu0 = ThreadCPUms();
      auto t0 = Clock::now();
      while (Clock::now() - t0 < std::chrono::seconds(1) || runs < 3) {
        (void)r.run();
        ++runs;
      }
      double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / runs;
      std::printf("%-34s %8.2f ms  cpu %7.2f ms  (%zu)\n", r.name, wall, (ThreadCPUms() - cpu0) / runs, n);
    }
  }
  // Removes the generated project only; a project passed by the user stays.
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
