// Many handles opening one new project file at once: the first creates the schema and the views,
// the others wait for it, and every open succeeds.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "models/db_wrapper.hpp"

namespace models::testing {
namespace {

TEST(DBWrapperConcurrentOpen, ManySimultaneousOpensOfOneNewFileAllSucceed) {
  // The directory name carries the process id, so two runs of this test at the same time open
  // different files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tolvane-open-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "shared.tvn").string();

  constexpr int kOpens = 200;
  // Each thread builds its wrapper, counts itself here and spins until all kOpens have done so,
  // which makes the Open calls start as close together as the scheduler allows.
  std::atomic<int> ready{0};
  // Each thread writes only its own slot, so no lock is needed; an empty string marks a successful
  // open.
  std::vector<std::string> errors(kOpens);
  std::vector<std::thread> threads;
  threads.reserve(kOpens);
  for (int i = 0; i < kOpens; ++i) {
    threads.emplace_back([&, i] {
      DBWrapper w = NewDBWrapper("sqlite3");
      ready.fetch_add(1);
      while (ready.load() < kOpens) std::this_thread::yield();
      if (storage::Result<void> err = w.Open(path, ""); !err.ok()) {
        errors[i] = err.error().Message();
      } else if (w.Status != kStatusOpen) {
        errors[i] = "status " + w.Status;
      } else if (auto n = w.DB()->QueryScalar("SELECT count(*) FROM v_highlight"); !n) {
        errors[i] = n.error().Message();
      }
      (void)w.Close();
    });
  }
  for (auto& t : threads) t.join();
  int failed = 0;
  for (int i = 0; i < kOpens; ++i) {
    if (!errors[i].empty()) {
      ++failed;
      ADD_FAILURE() << "open " << i << ": " << errors[i];
      // After the sixth reported failure the loop stops, keeping the output short when every open
      // fails.
      if (failed > 5) break;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace models::testing
