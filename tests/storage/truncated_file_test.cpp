// A project file that another program cuts short while it is open: reads through the file's
// memory map would fault past its new end (SIGBUS, the end of the process and of every other
// client's work); they must give errors, and the process must go on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "storage/connection.hpp"
#include "test_db.hpp"

namespace {

// A table of about 2 MB, read once so that the handle has mapped the file.
void Fill(storage::Connection& conn) {
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)").ok());
  ASSERT_TRUE(conn.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                        "INSERT INTO t SELECT i, printf('%.500c', 'x') FROM n")
                  .ok());
  auto count = conn.QueryScalar("SELECT count(*) FROM t WHERE body LIKE 'x%'");
  ASSERT_TRUE(count);
  ASSERT_EQ(count->AsInt(), 4000);
}

TEST(SQLiteTruncatedFile, ReadsAndWritesGiveErrorsAndTheProcessGoesOn) {
  struct Case {
    const char* name;
    double keep;  // the part of the file left
  };
  for (const Case& tc : {Case{"to nothing", 0.0}, Case{"to half", 0.5}, Case{"to one page", -1.0}}) {
    SCOPED_TRACE(tc.name);
    testdb::TestDatabase db(testdb::Engine::kSQLite);
    ASSERT_TRUE(db.Create());
    Fill(db.Conn());
    // A second handle on the file, as another connection of the service would have.
    auto other = db.Open();
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->QueryScalar("SELECT sum(length(body)) FROM t"));

    off_t size = static_cast<off_t>(std::filesystem::file_size(db.Path()));
    off_t keep = tc.keep < 0 ? 4096 : static_cast<off_t>(static_cast<double>(size) * tc.keep);
    ASSERT_EQ(truncate(db.Path().c_str(), keep), 0);

    for (storage::Connection* conn : {&db.Conn(), other->get()}) {
      auto sum = conn->QueryScalar("SELECT sum(length(body)) FROM t");
      EXPECT_FALSE(sum) << "read a file that is no longer there";
      // A write fails as well, or (where the engine sees an empty database) makes a table of its
      // own in the file that is left; either way nothing faults.
      (void)conn->Exec("INSERT INTO t (id, body) VALUES (5000, 'y')");
      (void)conn->Query("SELECT id FROM t ORDER BY id DESC LIMIT 3");
    }
    // The handles still close, and a new one opens what is left or says why not.
    (void)(*other)->Close();
    (void)db.Open();
  }
}

}  // namespace
