// What a SQLite file of unknown origin may cost: its statements stop when the request is given
// up (writes too) and once they have taken the file's time in all, and the rows a request reads
// count against the process's memory budget.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>

#include "storage/cancel.hpp"
#include "storage/connection.hpp"
#include "support/environment.hpp"
#include "utils/memory_budget.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) SELECT COUNT(*) FROM c";

// Sets a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

std::string MakeFile(const testdb::TempDir& dir) {
  const std::string path = dir.File("upload.tvn");
  auto db = storage::OpenSQLite(path);
  EXPECT_TRUE(db.ok());
  EXPECT_TRUE((*db)->Exec("CREATE TABLE t (x integer)").ok());
  EXPECT_TRUE((*db)->Close().ok());
  return path;
}

TEST(UntrustedFile, StatementsStopOnceTheyHaveTakenTheFilesTime) {
  testdb::TempDir dir;
  const std::string path = MakeFile(dir);
  ScopedEnv limit("TOLVANE_UNTRUSTED_FILE_TIMEOUT", "1");
  auto db = storage::OpenSQLiteUntrusted(path);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto n = (*db)->QueryScalar(kEndless);
  ASSERT_FALSE(n.ok()) << "the read ran to its end";
  EXPECT_EQ(n.error().Message(),
            "the project file took longer than 1 seconds to read (TOLVANE_UNTRUSTED_FILE_TIMEOUT)");
  // The time is the file's, not the statement's: the next long statement stops too, while a
  // short one is still answered.
  EXPECT_FALSE((*db)->Exec("INSERT INTO t " + std::string(kEndless)).ok());
  auto small = (*db)->QueryScalar("SELECT 6 * 7");
  ASSERT_TRUE(small.ok()) << small.error().Message();
  EXPECT_EQ(small->AsInt(), 42);

  // A file of the service's own has no such bound.
  auto ours = storage::OpenSQLite(path);
  ASSERT_TRUE(ours.ok());
  auto counted = (*ours)->QueryScalar(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT COUNT(*) FROM c");
  ASSERT_TRUE(counted.ok()) << counted.error().Message();
  EXPECT_EQ(counted->AsInt(), 3000000);
}

// A file of unknown origin is the service's throw-away copy: its writes stop with the request too,
// also inside a transaction, which is then rolled back whole.
TEST(UntrustedFile, WritesStopWhenTheRequestIsGivenUp) {
  testdb::TempDir dir;
  const std::string path = MakeFile(dir);
  auto db = storage::OpenSQLiteUntrusted(path);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  std::atomic<bool> gone{true};
  {
    storage::CancelScope scope(&gone);
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    auto written = tx->Exec(
        "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
        "SELECT x FROM c");
    ASSERT_FALSE(written.ok()) << "the write ran to its end";
    EXPECT_NE(written.error().Message().find("interrupt"), std::string::npos) << written.error().Message();
  }
  EXPECT_EQ((*db)->QueryScalar("SELECT COUNT(*) FROM t")->AsInt(), 0);
}

// Rows of values that one by one pass no bound still count: a request that reads more than the
// budget holds is refused (MemoryRefused) instead of taking the process's memory, and the
// connection serves on.
TEST(RowsRead, CountAgainstTheMemoryBudget) {
  testdb::TempDir dir;
  auto db = storage::OpenSQLite(dir.File("rows.tvn"));
  ASSERT_TRUE(db.ok());
  utils::MemoryBudget budget(64u << 20, 100ms);
  utils::MemoryClaim claim(budget);
  {
    std::string probe(32u << 20, 'x');
    if (claim.Grown() == 0) GTEST_SKIP() << "the allocator of this build does not count a thread's memory";
  }
  // 40 rows of 4 MiB each, all kept by Query: 160 MiB.
  const std::string many =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40) "
      "SELECT x, printf('%.*c', 4194304, 'x') AS v FROM c";
  EXPECT_THROW((void)(*db)->Query(many), utils::MemoryRefused);
  auto after = (*db)->QueryScalar("SELECT 6 * 7");
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(after->AsInt(), 42);
}

}  // namespace
