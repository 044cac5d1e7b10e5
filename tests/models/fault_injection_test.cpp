// Operations broken off at every statement: a project open (migration, repairs, views) and a
// snapshot import fail at the N-th statement for every N, and the project must then be exactly
// as before (or, once N is past the last statement, exactly as after a whole run), with the
// failure reported to the caller and SQLite's integrity check clean.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/config.hpp"
#include "models/db_wrapper.hpp"
#include "models/snapshot.hpp"
#include "project_db.hpp"
#include "storage/connection.hpp"
#include "storage/faulty_connection.hpp"

namespace models::testing {
namespace {

using testdb::FaultPlan;
using testdb::FaultyConnection;

// Rows of a statement as text, one line per row.
std::string Dump(storage::Executor& db, const std::string& sql) {
  auto rows = db.Query(sql);
  if (!rows) return "error: " + rows.error().Message() + "\n";
  std::string out;
  for (std::size_t r = 0; r < rows->Size(); ++r) {
    for (std::size_t c = 0; c < rows->Columns().size(); ++c) {
      out += rows->At(r, c).AsText().value_or("NULL");
      out += '|';
    }
    out += '\n';
  }
  return out;
}

// Schema (tables, columns, views with their text) and the rows of the tables the fixture fills.
std::string Fingerprint(storage::Executor& db) {
  std::string out;
  if (db.IsSQLite()) {
    // Without the read indexes, which an open may leave out (see IsIndexStep).
    out += Dump(db, "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'tolvane%' ORDER BY type, name");
  } else {
    out += Dump(db,
                "SELECT table_name, column_name, data_type FROM information_schema.columns "
                "WHERE table_schema = 'public' ORDER BY table_name, ordinal_position");
    out += Dump(db, "SELECT viewname, definition FROM pg_views WHERE schemaname = 'public' ORDER BY viewname");
  }
  for (const char* table : {"tbl_brenk", "tbl_highlight", "tbl_source"}) {
    out += std::string(table) + ":\n" + Dump(db, std::string("SELECT * FROM ") + table + " ORDER BY 1");
  }
  return out;
}

// The read that asks whether a view stands as it would be made: when it fails, the view is
// simply made again.
// The statements whose failure the open survives by making the view anew: SQLite's look at the
// stored view, PostgreSQL's replace of one (a stored view of other columns refuses it).
bool IsViewCheck(const std::string& sql) {
  return sql.rfind("SELECT sql FROM sqlite_master", 0) == 0 || sql.rfind("CREATE OR REPLACE VIEW ", 0) == 0;
}

// The steps of the read indexes that the open adds: when one fails, the open goes on without
// that index (speed only), and is whole otherwise.
bool IsIndexStep(const std::string& sql) {
  return sql.rfind("SELECT count(*) FROM sqlite_master WHERE type = 'index'", 0) == 0 ||
         sql.rfind("SELECT count(*) FROM pg_indexes", 0) == 0 || sql.rfind("CREATE INDEX", 0) == 0;
}
bool MayFailAlone(const std::string& sql) { return IsViewCheck(sql) || IsIndexStep(sql); }

std::string IntegrityCheck(storage::Executor& db) {
  if (!db.IsSQLite()) return "ok";
  auto v = db.QueryScalar("PRAGMA integrity_check");
  return v ? v->AsText().value_or("?") : v.error().Message();
}

class FaultInjectionTest : public ProjectDBTest {
 protected:
  // A connection of its own to the main target, as the service's open would make it.
  std::shared_ptr<storage::Connection> Connect() {
    auto conn = IsSQLite() ? storage::OpenSQLite(main_target_.name)
                           : storage::OpenPostgres(dbConnectionString(main_target_.projectID));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    return conn ? *conn : nullptr;
  }

  // Opens the main target in `w` through a connection of its own that follows `plan`.
  storage::Result<void> OpenThrough(DBWrapper& w, std::shared_ptr<FaultPlan> plan) {
    return w.OpenOn(std::make_shared<FaultyConnection>(Connect(), std::move(plan)), main_target_.name,
                    main_target_.projectID);
  }

  // How many statements a whole open of the main target runs; 0 (with a failure) when it fails.
  int CountOpenStatements() {
    auto counting = std::make_shared<FaultPlan>();
    DBWrapper whole = NewDBWrapper(Driver());
    storage::Result<void> err = OpenThrough(whole, counting);
    EXPECT_TRUE(err.ok()) << err.error().Message();
    if (!err.ok()) return 0;
    (void)whole.Close();
    return counting->Count();
  }

  // A project an older program left: three tables of fourteen, one without two of its columns,
  // a stale view, and the inconsistencies the open repairs (a brenk that is its own parent, one
  // whose parent is missing, highlights of a missing brenk or source, a fractional position).
  void SeedOldProject(storage::Executor& db) {
    const std::string real = db.IsSQLite() ? "real" : "double precision";
    for (const char* sql : {"DROP VIEW IF EXISTS v_highlight_query", "DROP VIEW IF EXISTS v_highlight_overlap",
                            "DROP VIEW IF EXISTS v_metadata_key_occurrences", "DROP VIEW IF EXISTS v_metadata_overview",
                            "DROP VIEW IF EXISTS v_brenk_hierarchy", "DROP VIEW IF EXISTS v_highlight"}) {
      ASSERT_TRUE(db.Exec(std::string(sql) + (db.IsSQLite() ? "" : " CASCADE")).ok()) << sql;
    }
    auto tables = db.Query(db.IsSQLite()
                               ? "SELECT name FROM sqlite_master WHERE type = 'table'"
                               : "SELECT table_name AS name FROM information_schema.tables "
                                 "WHERE table_schema = 'public' AND table_type = 'BASE TABLE'");
    ASSERT_TRUE(tables);
    for (std::size_t r = 0; r < tables->Size(); ++r) {
      ASSERT_TRUE(db.Exec("DROP TABLE " + storage::QuoteIdent(*tables->At(r, 0).AsText())).ok());
    }
    const std::vector<std::string> statements = {
        "CREATE TABLE tbl_brenk (\"brenkId\" integer, author text, color text, \"parentBrenkId\" integer, "
        "title text, x " + real + ", y " + real + ", PRIMARY KEY (\"brenkId\"))",
        "INSERT INTO tbl_brenk VALUES (1, 'ann', '#112233', -1, 'root', 1.4, 2.6), "
        "(2, 'ann', '#445566', 2, 'its own parent', 3.5, 0.2), (3, 'bob', '#778899', 99, 'orphan', 0, 0)",
        "CREATE TABLE tbl_source (\"sourceId\" integer, author text, icon text, title text, "
        "timestamp text, PRIMARY KEY (\"sourceId\"))",
        "INSERT INTO tbl_source VALUES (1, 'ann', 'doc', 'Interview', '2024-03-01 10:00:00+01:00')",
        "CREATE TABLE tbl_highlight (\"highlightId\" integer, author text, \"questionId\" integer, "
        "\"brenkId\" integer, \"sourceId\" integer, start integer, length integer, timestamp text, "
        "PRIMARY KEY (\"highlightId\"))",
        "INSERT INTO tbl_highlight VALUES (1, 'ann', 1, 1, 1, 0, 10, '2024-03-01 10:00:00+01:00'), "
        "(2, 'ann', 1, 42, 1, 5, 5, '2024-03-01 10:00:00+01:00'), "
        "(3, 'bob', 1, 1, 9, 0, 0, '2024-03-01 10:00:00+01:00')",
    };
    for (const std::string& sql : statements) ASSERT_TRUE(db.Exec(sql).ok()) << sql;
    // A stale view of other columns, which the open replaces on both engines.
    ASSERT_TRUE(db.Exec("CREATE VIEW v_highlight AS SELECT 1 AS stale").ok());
  }
};

// The open: migration (eleven tables made, two columns added), repairs and the six views.
TEST_P(FaultInjectionTest, OpenBrokenOffAtAnyStatementChangesNothing) {
  std::shared_ptr<storage::Connection> raw = Connect();
  ASSERT_TRUE(raw);
  SeedOldProject(*raw);
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = Fingerprint(*raw);

  // A whole open, counted, gives the state every broken-off one is compared with.
  const int statements = CountOpenStatements();
  ASSERT_FALSE(HasFailure());
  const std::string after = Fingerprint(*raw);
  ASSERT_NE(before, after);
  EXPECT_EQ(Dump(*raw, "SELECT \"brenkId\", \"parentBrenkId\", x, y FROM tbl_brenk ORDER BY 1"),
            "1|-1|1|3|\n2|-1|4|0|\n3|-1|0|0|\n");
  EXPECT_EQ(Dump(*raw, "SELECT \"highlightId\" FROM tbl_highlight ORDER BY 1"), "1|\n");
  ASSERT_GT(statements, 20);

  for (int n = 1; n <= statements; ++n) {
    SCOPED_TRACE("failing statement " + std::to_string(n) + " of " + std::to_string(statements));
    SeedOldProject(*raw);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Fingerprint(*raw), before);

    auto plan = std::make_shared<FaultPlan>(n);
    DBWrapper w = NewDBWrapper(Driver());
    storage::Result<void> err = OpenThrough(w, plan);
    ASSERT_TRUE(plan->Fired());
    if (err.ok()) {
      // Only a view's check may fail without failing the open: the view is then made again,
      // and the open is whole; or a step of an index, which is then left out.
      EXPECT_TRUE(MayFailAlone(plan->FailedStatement())) << plan->FailedStatement();
      EXPECT_EQ(w.Status, "open");
      (void)w.Close();
      EXPECT_EQ(Fingerprint(*raw), after);
      EXPECT_EQ(IntegrityCheck(*raw), "ok");
      continue;
    }
    // A fault in the migration is ignored as every failing migration is; the old schema then
    // fails the repairs. Any other fault is the one reported.
    EXPECT_EQ(w.Status, "close");
    EXPECT_EQ(w.DB(), nullptr);
    EXPECT_EQ(Fingerprint(*raw), before);
    EXPECT_EQ(IntegrityCheck(*raw), "ok");
  }

  // The project is still fine to open afterwards.
  SeedOldProject(*raw);
  DBWrapper again = NewDBWrapper(Driver());
  storage::Result<void> err = again.OpenOn(Connect(), main_target_.name, main_target_.projectID);
  ASSERT_TRUE(err.ok()) << err.error().Message();
  EXPECT_EQ(Fingerprint(*raw), after);
  (void)again.Close();
  (void)raw->Close();
}

// A fault reported by the open is the injected one when it hits a repair, a view or the commit:
// none of them is swallowed, and none turns into another error.
TEST_P(FaultInjectionTest, OpenReportsTheFaultOfARepairOrViewOrCommit) {
  // On a current project the migration changes nothing: every fault after the first reads
  // falls in the repairs, the views or the commit.
  OpenMain(Main());
  (void)Main().Close();
  const int statements = CountOpenStatements();
  ASSERT_FALSE(HasFailure());
  // SQLite: the kinds of the record tables are read first.
  const int migration = (IsSQLite() ? 1 : 0) + 1 /* BEGIN */ + 14;  // one column list per table
  ASSERT_GT(statements, migration + 4);
  for (int n = migration + 1; n <= statements; ++n) {
    SCOPED_TRACE("failing statement " + std::to_string(n) + " of " + std::to_string(statements));
    auto plan = std::make_shared<FaultPlan>(n);
    DBWrapper w = NewDBWrapper(Driver());
    storage::Result<void> err = OpenThrough(w, plan);
    if (err.ok()) {
      EXPECT_TRUE(MayFailAlone(plan->FailedStatement())) << plan->FailedStatement();
      EXPECT_EQ(w.Status, "open");
      continue;
    }
    EXPECT_NE(err.error().Message().find(FaultPlan::kMessage), std::string::npos) << err.error().Message();
    EXPECT_EQ(w.Status, "close");
  }
}

models::TolvaneProject SmallSnapshot() {
  using namespace models::types;
  models::TolvaneProject p;
  json::Time t;
  t.unix_seconds = 1709283600;
  t.offset_seconds = 3600;
  p.Brenks.emplace() = {{10, "ann", "#102030", std::nullopt, -1, "Trust", 1, 2, t, std::nullopt},
                        {0, "ann", "#405060", std::nullopt, 10, "Doubt", 3, 4, t, std::nullopt}};
  p.Sources.emplace() = {{10, "ann", "doc", "Second interview", t}, {0, "bob", "doc", "Third", t}};
  p.Questions.emplace() = {{10, "Why?", 1}};
  p.Highlights.emplace() = {{10, "ann", 10, 10, 10, 0, 25, t, ""}, {0, "bob", 10, 10, 10, 30, 0, t, ""},
                            {0, "bob", 10, 10, 10, 30, 5, t, ""}};
  p.Memos.emplace() = {{0, "ann", "keeps coming back", 10, 10, 0, 25, t}};
  p.Groups.emplace() = {{10, "Feelings"}};
  p.GroupBrenks.emplace() = {{0, 10, 10}};
  return p;
}

// Row counts of the fourteen tables.
std::string Counts(storage::Executor& db) {
  std::string out;
  for (const char* table : {"tbl_chat", "tbl_level", "tbl_level_brenk", "tbl_highlight", "tbl_memo",
                            "tbl_preference", "tbl_question", "tbl_question_answer", "tbl_brenk",
                            "tbl_brenk_shortcut_key", "tbl_source", "tbl_source_metadata",
                            "tbl_source_metadata_key", "tbl_source_metadata_value"}) {
    auto n = db.QueryScalar(std::string("SELECT COUNT(*) FROM ") + table);
    out += std::string(table) + "=" + (n ? n->AsText().value_or("?") : n.error().Message()) + " ";
  }
  return out;
}

TEST_P(FaultInjectionTest, SnapshotImportBrokenOffAtAnyStatementChangesNothing) {
  OpenMain(Main());
  Exec("INSERT INTO tbl_brenk (\"brenkId\", author, \"parentBrenkId\", title) VALUES (1, 'ann', -1, 'kept')");
  Exec("INSERT INTO tbl_source (\"sourceId\", author, title) VALUES (1, 'ann', 'kept')");
  const std::string before = Counts(DB());
  const models::TolvaneProject snapshot = SmallSnapshot();

  // A whole import, counted, then undone by hand: BEGIN, each collection's inserts (and for
  // records without identifier the highest identifier first), COMMIT.
  auto counting = std::make_shared<FaultPlan>();
  {
    FaultyConnection counter(Main().DB(), counting);
    ASSERT_TRUE(snapshot.Persist(counter).ok());
  }
  const int statements = counting->Count();
  Exec("DELETE FROM tbl_brenk WHERE \"brenkId\" <> 1");
  Exec("DELETE FROM tbl_source WHERE \"sourceId\" <> 1");
  for (const char* t : {"tbl_question", "tbl_highlight", "tbl_memo", "tbl_level", "tbl_level_brenk"}) {
    Exec(std::string("DELETE FROM ") + t);
  }
  ASSERT_EQ(Counts(DB()), before);
  ASSERT_GT(statements, 8);

  for (int n = 1; n <= statements; ++n) {
    SCOPED_TRACE("failing statement " + std::to_string(n) + " of " + std::to_string(statements));
    auto plan = std::make_shared<FaultPlan>(n);
    FaultyConnection conn(Main().DB(), plan);
    storage::Result<void> err = snapshot.Persist(conn);
    ASSERT_FALSE(err.ok()) << "a broken-off import reported success";
    EXPECT_NE(err.error().Message().find(FaultPlan::kMessage), std::string::npos) << err.error().Message();
    EXPECT_EQ(Counts(DB()), before);
    EXPECT_EQ(IntegrityCheck(DB()), "ok");
  }

  // The whole import after all the broken ones: everything is there, numbered after the kept rows.
  ASSERT_TRUE(snapshot.Persist(*Main().DB()).ok());
  EXPECT_EQ(Dump(DB(), "SELECT \"brenkId\", title FROM tbl_brenk ORDER BY 1"), "1|kept|\n10|Trust|\n11|Doubt|\n");
  EXPECT_EQ(Dump(DB(), "SELECT \"highlightId\", start, length FROM tbl_highlight ORDER BY 1"),
            "10|0|25|\n11|30|0|\n12|30|5|\n");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_memo"), 1);
  EXPECT_EQ(IntegrityCheck(DB()), "ok");
}

// A full disk as this process's file-size limit makes it: the engine can create a file but not
// write to it. A failed open of a new project file leaves no file behind (an empty one would
// look like a project); an existing file that fails to open stays as it was.
TEST_P(FaultInjectionTest, FailedOpenOnAFullDiskLeavesNoFileBehind) {
  if (!IsSQLite()) GTEST_SKIP() << "project files are SQLite";
  struct Limit {
    rlimit saved{};
    void (*handler)(int) = nullptr;
    Limit() {
      getrlimit(RLIMIT_FSIZE, &saved);
      handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit full{0, saved.rlim_max};
      setrlimit(RLIMIT_FSIZE, &full);
    }
    ~Limit() {
      setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, handler);
    }
  };
  const std::string fresh = temp_dir_ + "/full-disk.tvn";
  const std::string empty = temp_dir_ + "/empty-before.tvn";
  std::ofstream(empty).close();
  {
    Limit full;
    for (const std::string& path : {fresh, empty}) {
      DBWrapper w = NewDBWrapper("sqlite3");
      auto err = w.Open(path, "");
      EXPECT_FALSE(err.ok()) << path;
    }
  }
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    EXPECT_NE(::access((fresh + suffix).c_str(), F_OK), 0) << fresh + suffix << " was left behind";
  }
  EXPECT_EQ(::access(empty.c_str(), F_OK), 0) << "a file that was there before was removed";
  // With room again the same name opens as a new project.
  DBWrapper w = NewDBWrapper("sqlite3");
  auto err = w.Open(fresh, "");
  EXPECT_TRUE(err.ok()) << err.error().Message();
  (void)w.Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, FaultInjectionTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         EngineName);

}  // namespace
}  // namespace models::testing
