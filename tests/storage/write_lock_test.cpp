// Writers on separate handles of one SQLite file wait for each other instead of failing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/connection.hpp"
#include "storage/sqlite_file.hpp"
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

// Handles of one file in one process take turns: single-statement writes, reads and
// transactions from many threads at once all succeed, none waits out the busy timeout, and each
// sees the file whole.
TEST(SQLiteWriteLock, WritesReadsAndTransactionsOfManyHandlesTakeTurns) {
  testdb::TestDatabase db(testdb::Engine::kSQLite);
  ASSERT_TRUE(db.Create());
  ASSERT_TRUE(db.Conn().Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, thread INTEGER, n INTEGER)").ok());

  constexpr int kThreads = 16, kRounds = 20;
  std::vector<std::shared_ptr<storage::Connection>> handles;
  for (int i = 0; i < kThreads; ++i) {
    // Every other handle names the file another way: the turns go by the file, not its name.
    auto conn = i % 2 ? storage::OpenSQLite((db.Dir() / "." / "project.tvn").string()) : db.Open();
    ASSERT_TRUE(conn) << conn.error().Message();
    handles.push_back(*conn);
  }
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      storage::Connection& c = *handles[i];
      auto fail = [&](const std::string& what) {
        if (errors[i].empty()) errors[i] = what;
      };
      for (int r = 0; r < kRounds && errors[i].empty(); ++r) {
        if (auto err = c.Exec("INSERT INTO t (thread, n) VALUES (?, ?)", {i, 2 * r}); !err.ok()) fail(err.error().Message());
        auto mine = c.QueryScalar("SELECT count(*) FROM t WHERE thread = ?", {i});
        if (!mine) {
          fail(mine.error().Message());
        } else if (*mine->AsInt() != 2 * r + 1) {
          fail("read " + std::to_string(*mine->AsInt()) + " of its rows after " + std::to_string(2 * r + 1));
        }
        storage::Result<void> tx = storage::WithTransaction(c, [&](storage::Executor& x) -> storage::Result<void> {
          auto n = x.QueryScalar("SELECT count(*) FROM t WHERE thread = ?", {i});
          if (!n) return n.error();
          return x.Exec("INSERT INTO t (thread, n) VALUES (?, ?)", {i, *n->AsInt()});
        });
        if (!tx.ok()) fail(tx.error().Message());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << "thread " << i;
  auto total = db.Conn().QueryScalar("SELECT count(*) FROM t");
  ASSERT_TRUE(total);
  EXPECT_EQ(*total->AsInt(), kThreads * kRounds * 2);
  // Each thread's rows were numbered in turn: 0, 1, 2, ... without a gap or a repeat.
  auto gaps = db.Conn().QueryScalar("SELECT count(*) FROM (SELECT thread, count(DISTINCT n) AS d, max(n) AS m FROM t "
                                    "GROUP BY thread) WHERE d != m + 1");
  ASSERT_TRUE(gaps);
  EXPECT_EQ(*gaps->AsInt(), 0);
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

// The turn goes to the writers in the order they came, each woken alone; one that gave up
// waiting is passed over when its turn comes.
TEST(FileTurn, WritersTakeTheTurnInOrderAndOneThatGaveUpIsSkipped) {
  using namespace std::chrono_literals;
  storage::detail::FileTurn turn;
  ASSERT_TRUE(turn.Lock(1s));
  EXPECT_FALSE(turn.Lock(20ms)) << "the turn is taken";
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      ASSERT_TRUE(turn.Lock(10s));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      turn.Unlock();
    });
    // The next writer comes only once this one waits.
    std::this_thread::sleep_for(200ms);
  }
  turn.Unlock();
  for (auto& w : writers) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_TRUE(turn.Lock(1s)) << "free again";
  turn.Unlock();
}

// Another program holding the file's lock is waited for (a write, a read, a transaction's
// start), not answered at once with "database is locked".
TEST(SQLiteBusy, StatementsWaitForALockAnotherProgramHolds) {
  testdb::TestDatabase db(testdb::Engine::kSQLite);
  ASSERT_TRUE(db.Create());
  ASSERT_TRUE(db.Conn().Exec("CREATE TABLE t (n INTEGER)").ok());
  const std::string path = (db.Dir() / "project.tvn").string();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // Takes the file's exclusive lock now and gives it back a moment later from another thread.
  auto hold = [&](int n) {
    std::string sql = "BEGIN EXCLUSIVE; INSERT INTO t VALUES (" + std::to_string(n) + ")";
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    return std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    });
  };
  std::thread release = hold(1);
  auto wrote = db.Conn().Exec("INSERT INTO t VALUES (2)");
  release.join();
  EXPECT_TRUE(wrote.ok()) << wrote.error().Message();

  release = hold(3);
  auto read = db.Conn().QueryScalar("SELECT count(*) FROM t");
  release.join();
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read->AsInt(), 3) << "the read saw the other program's commit";

  release = hold(4);
  auto tx = db.Conn().Begin();
  release.join();
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (5)").ok());
  ASSERT_TRUE(tx->Commit().ok());
  sqlite3_close(other);
  auto total = db.Conn().QueryScalar("SELECT count(*) FROM t");
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total->AsInt(), 5);
}

// The pauses between looks at a locked file: short at first (the locks met are mostly other
// handles' reads and commits, over within a millisecond), then longer so that a lock held long
// costs few wake-ups, never so long that a freed lock lies idle for more than a few
// milliseconds; the wait ends after the whole limit, not before.
TEST(SQLiteBusy, PausesStartShortGrowAndEndAtTheLimit) {
  using std::chrono::microseconds;
  for (const std::chrono::milliseconds limit : {std::chrono::milliseconds(10000), std::chrono::milliseconds(3)}) {
    SCOPED_TRACE(limit.count());
    microseconds waited{0};
    std::vector<microseconds> pauses;
    while (std::optional<microseconds> pause = storage::detail::BusyPause(static_cast<int>(pauses.size()), waited, limit)) {
      ASSERT_GT(pause->count(), 0);
      ASSERT_LE(*pause, microseconds(5000));
      pauses.push_back(*pause);
      waited += *pause;
      ASSERT_LT(pauses.size(), 100000u);
    }
    EXPECT_EQ(waited, limit);
    EXPECT_EQ(pauses.front(), microseconds(100));
    for (std::size_t i = 1; i + 1 < pauses.size(); ++i) EXPECT_GE(pauses[i], pauses[i - 1]) << i;
    if (limit.count() == 10000) {
      microseconds first_ms{0};
      std::size_t looks = 0;
      while (first_ms < microseconds(1000)) first_ms += pauses[looks++];
      EXPECT_GE(looks, 10u) << "looks in the first millisecond";
      EXPECT_LT(pauses.size(), 2100u) << "looks over the whole wait";
    }
  }
}

// The connections of one file write it through one handle of the process: a transaction reads
// its own writes, another connection's transaction sees them once committed, and a connection
// that is closed or dropped (while its transaction lives, too) leaves the others writing.
TEST(SQLiteSharedWriter, ConnectionsOfOneFileWriteInTurnAndOutliveEachOther) {
  testdb::TestDatabase db(testdb::Engine::kSQLite);
  ASSERT_TRUE(db.Create());
  ASSERT_TRUE(db.Conn().Exec("CREATE TABLE t (n INTEGER)").ok());
  auto a = db.Open();
  auto b = db.Open();
  ASSERT_TRUE(a && b);
  {
    auto tx = (*a)->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)").ok());
    auto mine = tx->QueryScalar("SELECT count(*) FROM t");
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(*mine->AsInt(), 1) << "the transaction reads its own write";
    ASSERT_TRUE(tx->Commit().ok());
  }
  {
    auto tx = (*b)->Begin();
    ASSERT_TRUE(tx.ok());
    auto seen = tx->QueryScalar("SELECT count(*) FROM t");
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(*seen->AsInt(), 1);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)").ok());
    // Not committed: rolled back when it ends, and the next writer starts clean.
  }
  ASSERT_TRUE((*a)->Close().ok());
  EXPECT_FALSE((*a)->Begin().ok()) << "a closed connection begins nothing";
  {
    auto tx = (*b)->Begin();
    ASSERT_TRUE(tx.ok());
    std::shared_ptr<storage::Connection> gone = std::move(*b);
    gone.reset();  // the transaction keeps what it runs on
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (3)").ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  auto c = db.Open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(storage::WithTransaction(**c, [](storage::Executor& x) { return x.Exec("INSERT INTO t VALUES (4)"); }).ok());
  auto all = db.Conn().Query("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->Size(), 3u);
  EXPECT_EQ(*all->At(0, 0).AsInt(), 1);
  EXPECT_EQ(*all->At(1, 0).AsInt(), 3);
  EXPECT_EQ(*all->At(2, 0).AsInt(), 4);
}

}  // namespace
