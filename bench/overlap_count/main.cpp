// bench_overlap_count [--highlights N] [--cap SECONDS] [--dir DIR]
//
// Makes a project file of N highlights (default 100,000) of brenks 1 and 2, all in one source
// and question and all overlapping one another, then times, once each:
//   highlightOverlapCount(1, 2)   the sorted count, and the pair-join statement it replaced
//   brenkOverlapCount(1)          the sorted count, and the pair-join statement it replaced
// A statement still running after --cap seconds (default 120) is stopped through the request's
// cancel flag and printed as "> cap".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "models/db_wrapper.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/queries/brenk_queries.hpp"
#include "models/queries/highlight_queries.hpp"
#include "storage/cancel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void Time(const char* name, double cap, const std::function<std::int64_t()>& run) {
  std::atomic<bool> gone{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::duration<double>(cap), [&] { return done; })) gone = true;
  });
  auto t0 = Clock::now();
  std::int64_t n = 0;
  {
    storage::CancelScope scope(&gone);
    n = run();
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watch.join();
  if (gone) {
    std::printf("%-44s > %.0f s (stopped)\n", name, cap);
  } else {
    std::printf("%-44s %10.3f s  (count %lld)\n", name, s, static_cast<long long>(n));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 100000;
  double cap = 120;
  std::string dir = "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--highlights")) n = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--cap")) cap = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  const std::string path = dir + "/bench_overlap_" + std::to_string(getpid()) + ".tvn";
  models::DBWrapper db = models::NewDBWrapper("sqlite3");
  if (auto err = db.Open(path, ""); !err.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), err.error().Message().c_str());
    return 1;
  }
  storage::Connection& ex = *db.DB();
  auto tx = ex.Begin();
  if (!tx.ok()) {
    std::fprintf(stderr, "begin: %s\n", tx.error().Message().c_str());
    return 1;
  }
  for (int i = 1; i <= n; ++i) {
    // Starts spread over [0, 1000), each 100,000 long: every pair overlaps.
    auto r = tx->Exec(
        "INSERT INTO tbl_highlight (\"highlightId\", author, \"brenkId\", \"sourceId\", \"questionId\", start, length) "
        "VALUES (?, 'bench', ?, 1, 1, ?, 100000)",
        {storage::Value(i), storage::Value(1 + i % 2), storage::Value((i * 7919) % 1000)});
    if (!r.ok()) {
      std::fprintf(stderr, "insert: %s\n", r.error().Message().c_str());
      return 1;
    }
  }
  if (auto c = tx->Commit(); !c.ok()) {
    std::fprintf(stderr, "commit: %s\n", c.error().Message().c_str());
    return 1;
  }
  std::printf("%d highlights of brenks 1 and 2, all overlapping\n", n);
  namespace q = models::queries;
  Time("highlightOverlapCount(1, 2) sorted", cap, [&] { return q::HighlightOverlapCount(ex, 1, 2); });
  Time("highlightOverlapCount(1, 2) pair join", cap, [&] { return q::HighlightOverlapCountStatement(ex, 1, 2); });
  Time("brenkOverlapCount(1) sorted", cap, [&] { return q::BrenkOverlappingCount(ex, 1); });
  Time("brenkOverlapCount(1) pair join", cap, [&] { return q::OverlapCountStatement(ex, 1); });
  (void)db.Close();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
  return 0;
}
