// The items of a batch on SQLite when each item writes with its last statement only: they run
// without a savepoint each, and a failed item must still leave nothing of it, the batch going on;
// a transaction the engine lost stops the batch; a file with triggers keeps the savepoints.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data_server/mutations/batch.hpp"
#include "storage/connection.hpp"
#include "support/environment.hpp"

namespace {

using data_server::mutations::batch::ItemTransaction;
using data_server::mutations::batch::ItemWrites;

class BatchItems : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::OpenSQLite(dir_.File("project.tvn"));
    ASSERT_TRUE(conn) << conn.error().Message();
    db_ = *conn;
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL CHECK (v <> 'refuse'))").ok());
    ASSERT_TRUE(db_->Exec("CREATE TABLE log (x INTEGER)").ok());
  }

  std::int64_t Count(const std::string& sql) {
    auto v = db_->QueryScalar(sql);
    EXPECT_TRUE(v) << sql;
    return v ? v->AsInt().value_or(-1) : -1;
  }

  static auto Insert(std::string sql) {
    return [sql = std::move(sql)](storage::Executor& x) { return x.Exec(sql); };
  }

  testdb::TempDir dir_{"tolvane-batch-"};
  std::shared_ptr<storage::Connection> db_;
};

TEST_F(BatchItems, AFailedItemLeavesNothingOfItAndTheBatchGoesOn) {
  for (ItemWrites writes : {ItemWrites::kLastStatement, ItemWrites::kAny}) {
    ASSERT_TRUE(db_->Exec("DELETE FROM t").ok());
    auto tx = ItemTransaction::Begin(*db_, writes);
    ASSERT_TRUE(tx) << tx.error().Message();
    EXPECT_TRUE(tx->Item(Insert("INSERT INTO t (v) VALUES ('a')")).ok());
    // One statement whose first row is written before its second is refused.
    EXPECT_FALSE(tx->Item(Insert("INSERT INTO t (v) VALUES ('half'), ('refuse')")).ok());
    EXPECT_FALSE(tx->Item([](storage::Executor&) { return utils::Result<void>(storage::Error("no statement")); }).ok());
    EXPECT_TRUE(tx->Item(Insert("INSERT INTO t (v) VALUES ('b')")).ok());
    EXPECT_TRUE(tx->Broken().ok());
    ASSERT_TRUE(tx->Commit().ok());
    EXPECT_EQ(Count("SELECT count(*) FROM t WHERE v IN ('a', 'b')"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM t"), 2);
  }
}

// The engine rolls the whole transaction back on some failures (a full disk); a rollback by the
// item itself stands in for that here. The items after it would run outside any transaction.
TEST_F(BatchItems, ATransactionTheEngineEndedStopsTheBatch) {
  auto tx = ItemTransaction::Begin(*db_, ItemWrites::kLastStatement);
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_TRUE(tx->Item(Insert("INSERT INTO t (v) VALUES ('a')")).ok());
  auto lost = tx->Item([](storage::Executor& x) -> utils::Result<void> {
    if (auto err = x.Exec("ROLLBACK"); !err.ok()) return err;
    return storage::Error("disk full");
  });
  EXPECT_FALSE(lost.ok());
  ASSERT_FALSE(tx->Broken().ok());
  EXPECT_EQ(tx->Broken().error().Message(), "disk full");
  EXPECT_EQ(Count("SELECT count(*) FROM t"), 0);
}

// A trigger can write elsewhere and then fail its statement without undoing that write: on such
// a file each item keeps its savepoint.
TEST_F(BatchItems, ATriggerThatFailsItsStatementLeavesNothingEither) {
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER fail_after_log BEFORE INSERT ON t WHEN NEW.v = 'fail' "
                        "BEGIN INSERT INTO log VALUES (1); SELECT RAISE(FAIL, 'refused'); END")
                  .ok());
  auto tx = ItemTransaction::Begin(*db_, ItemWrites::kLastStatement);
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_FALSE(tx->Item(Insert("INSERT INTO t (v) VALUES ('fail')")).ok());
  EXPECT_TRUE(tx->Item(Insert("INSERT INTO t (v) VALUES ('a')")).ok());
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(Count("SELECT count(*) FROM log"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM t"), 1);
}

}  // namespace
