// Writers on separate handles of one SQLite file wait for each other instead of failing.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/connection.hpp"
#include "test_db.hpp"

namespace {

// Each thread reads the highest number and writes the next one in one transaction, on its own
// handle. A transaction that only took a read lock first cannot get the write lock while another
// handle holds it, and the engine gives up at once instead of waiting; taking the write lock at
// the start makes every writer wait its turn.
TEST(SQLiteWriteLock, ReadThenWriteTransactionsOnManyHandlesAllCommit) {
  testdb::TestDatabase db(testdb::Engine::kSQLite);
  ASSERT_TRUE(db.Create());
  ASSERT_TRUE(db.Conn().Exec("CREATE TABLE counter (n INTEGER PRIMARY KEY)").ok());

  constexpr int kThreads = 32;
  std::vector<std::shared_ptr<storage::Connection>> handles;
  for (int i = 0; i < kThreads; ++i) {
    auto conn = db.Open();
    ASSERT_TRUE(conn) << conn.error().Message();
    handles.push_back(*conn);
  }

  std::atomic<int> ready{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      storage::Result<void> err = storage::WithTransaction(*handles[i], [](storage::Executor& tx) -> storage::Result<void> {
        auto max = tx.QueryScalar("SELECT COALESCE(MAX(n), 0) FROM counter");
        if (!max) return max.error();
        // Keep the read lock a moment so that the handles overlap.
        std::this_thread::yield();
        return tx.Exec("INSERT INTO counter (n) VALUES (?)", {storage::Value(*max->AsInt() + 1)});
      });
      if (!err.ok()) errors[i] = err.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << "thread " << i;

  auto rows = db.Conn().Query("SELECT n FROM counter ORDER BY n");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->Size(), static_cast<std::size_t>(kThreads));
  for (std::size_t r = 0; r < rows->Size(); ++r) EXPECT_EQ(*rows->Get(r, "n")->AsInt(), static_cast<std::int64_t>(r + 1));
  for (auto& h : handles) (void)h->Close();
}

// A name with a NUL byte would open the file named by its first part while the caller goes on
// with the whole name: it is refused before anything is opened.
TEST(SQLiteOpen, NameWithNulIsRefused) {
  testdb::TestDatabase db(testdb::Engine::kSQLite);
  ASSERT_TRUE(db.Create());
  const std::string prefix = (db.Dir() / "before").string();
  for (const std::string& name : {prefix + std::string("\0after", 6), std::string("\0", 1), prefix + std::string("\0", 1)}) {
    auto conn = storage::OpenSQLite(name);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().GetCode(), storage::Error::Code::kConnection);
    EXPECT_FALSE(std::filesystem::exists(prefix));
  }
}

}  // namespace
