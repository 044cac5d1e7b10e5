#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "models/config.hpp"
#include "models/db_wrapper.hpp"
#include "project_db.hpp"
#include "storage/connection.hpp"

namespace models::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::set<std::string> kTables = {
    "tbl_chat",  "tbl_level",        "tbl_level_brenk",     "tbl_highlight",
    "tbl_memo",  "tbl_preference",   "tbl_question",        "tbl_question_answer",
    "tbl_brenk", "tbl_brenk_shortcut_key", "tbl_source",    "tbl_source_metadata",
    "tbl_source_metadata_key",       "tbl_source_metadata_value"};
const std::set<std::string> kViews = {"v_highlight",
                                      "v_highlight_query",
                                      "v_highlight_overlap",
                                      "v_metadata_key_occurrences",
                                      "v_metadata_overview",
                                      "v_brenk_hierarchy"};

class DBWrapperTest : public ProjectDBTest {
 protected:
  // Names of the tables ("table") or views ("view") of the open main database.
  std::multiset<std::string> Objects(bool views) {
    std::string sql;
    if (IsSQLite()) {
      sql = std::string("SELECT name FROM sqlite_master WHERE type = '") +
            (views ? "view" : "table") + "'";
    } else if (views) {
      sql = "SELECT table_name AS name FROM information_schema.views "
            "WHERE table_schema = 'public'";
    } else {
      sql = "SELECT table_name AS name FROM information_schema.tables "
            "WHERE table_type = 'BASE TABLE' AND table_schema = 'public'";
    }
    std::multiset<std::string> out;
    auto rows = DB().Query(sql);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().Message());
    if (!rows) return out;
    for (std::size_t r = 0; r < rows->Size(); ++r) out.insert(*rows->Get(r, "name")->AsText());
    return out;
  }
};

TEST(DBWrapperNew, StartsClosedWithTheGivenDriver) {
  DBWrapper w = NewDBWrapper("postgres");
  EXPECT_EQ(w.Name, "");
  EXPECT_TRUE(w.UUID.is_nil());
  EXPECT_EQ(w.Status, "close");
  EXPECT_EQ(w.Driver, "postgres");
  EXPECT_EQ(w.Access, "");
  EXPECT_EQ(w.DB(), nullptr);
  EXPECT_FALSE(w.IsOffline());
  EXPECT_TRUE(NewDBWrapper("sqlite3").IsOffline());
}

TEST(DBWrapperNew, CloseOfANeverOpenedWrapperIsNoError) {
  DBWrapper w = NewDBWrapper("sqlite3");
  EXPECT_TRUE(w.Close().ok());
  EXPECT_EQ(w.Status, "close");
}

TEST_P(DBWrapperTest, OpenOfANewDatabaseMigratesAndCreatesViews) {
  if (IsSQLite()) {
    ASSERT_FALSE(std::filesystem::exists(main_target_.name));
  }
  OpenMain(Main());
  EXPECT_EQ(Main().Name, main_target_.name);
  if (IsSQLite()) {
    EXPECT_TRUE(std::filesystem::exists(main_target_.name));
    EXPECT_TRUE(Main().UUID.is_nil());
  } else {
    EXPECT_EQ(boost::uuids::to_string(Main().UUID), main_target_.projectID);
  }
  std::multiset<std::string> tables = Objects(false);
  EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), kTables);
  std::multiset<std::string> views = Objects(true);
  EXPECT_EQ(views, std::multiset<std::string>(kViews.begin(), kViews.end()));
}

TEST_P(DBWrapperTest, ReopenKeepsRowsAndOneDefinitionPerView) {
  OpenMain(Main());
  Exec("INSERT INTO tbl_source (\"sourceId\", author, icon) VALUES (1, 'ann', 'doc')");
  ASSERT_TRUE(Main().Close().ok());
  OpenMain(Main());
  OpenMain(Main());  // an open wrapper is closed and opened again
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_source"), 1);
  std::multiset<std::string> views = Objects(true);
  EXPECT_EQ(views, std::multiset<std::string>(kViews.begin(), kViews.end()));
}

TEST_P(DBWrapperTest, SQLitePathIsUsedAsGiven) {
  if (!IsSQLite()) GTEST_SKIP() << "PostgreSQL databases are named by the project";
  const std::string path = temp_dir_ + "/project-without-extension";
  DBWrapper w = NewDBWrapper("sqlite3");
  ASSERT_TRUE(w.Open(path, "ignored").ok());
  EXPECT_EQ(w.Name, path);
  EXPECT_TRUE(w.UUID.is_nil());
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_dir_),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_TRUE(w.Close().ok());
}

// A database made elsewhere: a table with only some of the columns plus one of its own. The
// open adds what is missing, keeps the rows and the foreign column, and the views work.
TEST_P(DBWrapperTest, ExistingDatabaseFromElsewhereIsCompleted) {
  {
    auto conn = IsSQLite() ? storage::OpenSQLite(main_target_.name)
                           : storage::OpenPostgres(dbConnectionString(main_target_.projectID), 1);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Exec(
        "CREATE TABLE tbl_highlight (\"highlightId\" integer PRIMARY KEY, \"brenkId\" integer, "
        "\"sourceId\" integer, legacy text)").ok());
    ASSERT_TRUE((*conn)->Exec("INSERT INTO tbl_highlight VALUES (5, 1, 2, 'old')").ok());
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE tbl_brenk (\"brenkId\" integer PRIMARY KEY, color text)").ok());
    ASSERT_TRUE((*conn)->Exec("INSERT INTO tbl_brenk VALUES (1, '#0f0')").ok());
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE tbl_source (\"sourceId\" integer PRIMARY KEY)").ok());
    ASSERT_TRUE((*conn)->Exec("INSERT INTO tbl_source VALUES (2)").ok());
    ASSERT_TRUE((*conn)->Close().ok());
  }
  OpenMain(Main());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM v_highlight WHERE \"highlightId\" = 5 AND color = '#0f0' "
                   "AND legacy = 'old'"),
            1);
  Exec("UPDATE tbl_highlight SET author = 'ann', start = 3 WHERE \"highlightId\" = 5");
  EXPECT_EQ(Scalar("SELECT start FROM v_highlight_query WHERE \"highlightId\" = 5"), 3);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_brenk WHERE \"parentBrenkId\" IS NULL AND x IS NULL"), 1);
}

TEST_P(DBWrapperTest, CloseClearsNameAndUUIDButKeepsDriverAndAccess) {
  Main().Access = "write";
  OpenMain(Main());
  std::shared_ptr<storage::Connection> handle = Main().DB();
  ASSERT_TRUE(Main().Close().ok());
  EXPECT_EQ(Main().Status, "close");
  EXPECT_EQ(Main().Name, "");
  EXPECT_TRUE(Main().UUID.is_nil());
  EXPECT_EQ(Main().Driver, Driver());
  EXPECT_EQ(Main().Access, "write");
  EXPECT_EQ(Main().DB(), nullptr);
  EXPECT_TRUE(handle->IsClosed());
  EXPECT_TRUE(Main().Close().ok());  // twice: nothing to do
  EXPECT_EQ(Main().Status, "close");
}

TEST_P(DBWrapperTest, OpeningAnotherProjectClosesTheFirst) {
  OpenMain(Main());
  std::shared_ptr<storage::Connection> first = Main().DB();
  Target other = NewTarget();
  ASSERT_TRUE(Main().Open(other.name, other.projectID).ok());
  EXPECT_TRUE(first->IsClosed());
  EXPECT_EQ(Main().Name, other.name);
  EXPECT_EQ(Main().Status, "open");
}

TEST_P(DBWrapperTest, UnknownDriverBecomesTheDefault) {
  for (std::string driver : {"", "mysql"}) {
    DBWrapper w = NewDBWrapper(driver);
    OpenMain(w);
    EXPECT_EQ(w.Driver, Driver());
    EXPECT_EQ(w.IsOffline(), IsSQLite());
    ASSERT_TRUE(w.Close().ok());
    EXPECT_EQ(w.Driver, Driver());
  }
}

TEST_P(DBWrapperTest, RefusedConnectionIsFailureUntilClose) {
  std::vector<Target> bad;
  if (IsSQLite()) {
    const std::string not_db = temp_dir_ + "/notes.txt";
    std::ofstream(not_db) << "this is no database, just a plain text file of some length\n";
    bad = {{temp_dir_ + "/missing-dir/project.tvn", ""}, {temp_dir_, ""}, {not_db, ""}};
  } else {
    bad = {{"gone", RandomUUIDText()}};  // no such database
  }
  for (const Target& t : bad) {
    SCOPED_TRACE(t.name);
    OpenMain(Main());
    std::shared_ptr<storage::Connection> first = Main().DB();
    ::testing::internal::CaptureStdout();
    storage::Result<void> err = Main().Open(t.name, t.projectID);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(out, HasSubstr(err.error().Message()));
    EXPECT_EQ(Main().Status, "failure");
    // The open project was closed before the attempt; the refused one names nothing.
    EXPECT_TRUE(first->IsClosed());
    EXPECT_EQ(Main().Name, "");
    EXPECT_TRUE(Main().UUID.is_nil());
    EXPECT_EQ(Main().DB(), nullptr);
    EXPECT_TRUE(Main().Close().ok());
    EXPECT_EQ(Main().Status, "close");
    EXPECT_EQ(Main().Name, "");
    EXPECT_TRUE(Main().UUID.is_nil());
  }
}

TEST_P(DBWrapperTest, FailureIsLeftByTheNextOpen) {
  ::testing::internal::CaptureStdout();
  storage::Result<void> err = IsSQLite() ? Main().Open(temp_dir_ + "/no/such/dir.tvn", "")
                                   : Main().Open("x", RandomUUIDText());
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err.ok());
  ASSERT_EQ(Main().Status, "failure");
  OpenMain(Main());
  EXPECT_EQ(Main().Name, main_target_.name);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_highlight"), 0);
}

TEST_P(DBWrapperTest, BrokenBrenkParentsBecomeRoots) {
  OpenMain(Main());
  // brenk: id, parent; 1 root, 2 child of 1 (kept), 3 own parent, 4 parent -5, 5 missing parent.
  Exec("INSERT INTO tbl_brenk (\"brenkId\", \"parentBrenkId\", x, y) VALUES "
       "(1, -1, 0, 0), (2, 1, 0, 0), (3, 3, 0, 0), (4, -5, 0, 0), (5, 99, 0, 0)");
  ASSERT_TRUE(Main().Close().ok());
  OpenMain(Main());
  auto rows = DB().Query("SELECT \"brenkId\", \"parentBrenkId\" FROM tbl_brenk ORDER BY \"brenkId\"");
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  for (std::size_t r = 0; r < rows->Size(); ++r) {
    got.emplace_back(*rows->At(r, 0).AsInt(), *rows->At(r, 1).AsInt());
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> want = {{1, -1}, {2, 1}, {3, -1}, {4, -1}, {5, -1}};
  EXPECT_EQ(got, want);
}

TEST_P(DBWrapperTest, OrphanHighlightsAndMetadataAreDeleted) {
  OpenMain(Main());
  Exec("INSERT INTO tbl_brenk (\"brenkId\", \"parentBrenkId\") VALUES (1, -1)");
  Exec("INSERT INTO tbl_source (\"sourceId\") VALUES (10)");
  // 100 kept; 101 missing brenk; 102 missing source.
  Exec("INSERT INTO tbl_highlight (\"highlightId\", \"brenkId\", \"sourceId\", start, length) VALUES "
       "(100, 1, 10, 0, 5), (101, 7, 10, 0, 5), (102, 1, 77, 0, 5)");
  // 200 kept; 201 missing source.
  Exec("INSERT INTO tbl_source_metadata (\"metadataId\", \"keyId\", \"sourceId\", \"valueId\") VALUES "
       "(200, 1, 10, 1), (201, 1, 11, 1)");
  ASSERT_TRUE(Main().Close().ok());
  OpenMain(Main());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_highlight"), 1);
  EXPECT_EQ(Scalar("SELECT \"highlightId\" FROM tbl_highlight"), 100);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_source_metadata"), 1);
  EXPECT_EQ(Scalar("SELECT \"metadataId\" FROM tbl_source_metadata"), 200);
}

TEST_P(DBWrapperTest, BrenkPositionsBecomeWholeNumbers) {
  if (!IsSQLite()) GTEST_SKIP() << "a bigint column holds no fractions";
  OpenMain(Main());
  Exec("INSERT INTO tbl_brenk (\"brenkId\", \"parentBrenkId\", x, y) VALUES (1, -1, 2.5, -1.25)");
  EXPECT_EQ(Scalar("SELECT typeof(x) = 'real' FROM tbl_brenk"), 1);
  ASSERT_TRUE(Main().Close().ok());
  OpenMain(Main());
  EXPECT_EQ(Scalar("SELECT x FROM tbl_brenk"), 3);
  EXPECT_EQ(Scalar("SELECT y FROM tbl_brenk"), -1);
  EXPECT_EQ(Scalar("SELECT typeof(x) = 'integer' FROM tbl_brenk"), 1);
}

// A file whose schema the migration cannot mend: the repair (a table that is a view) or the
// view step (a name taken by a table) fails, and the open closes the wrapper again.
TEST_P(DBWrapperTest, FailingRepairOrViewClosesTheWrapper) {
  struct Case {
    const char* what;
    const char* setup;
  };
  const Case cases[] = {
      {"repair", "CREATE VIEW tbl_brenk AS SELECT 1 AS \"brenkId\""},
      {"view", "CREATE TABLE v_highlight_overlap (a integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Target t = NewTarget();
    {
      DBWrapper setup = NewDBWrapper(Driver());
      if (IsSQLite()) {
        auto conn = storage::OpenSQLite(t.name);
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->Exec(c.setup).ok());
        ASSERT_TRUE((*conn)->Close().ok());
      } else {
        auto conn = storage::OpenPostgres(dbConnectionString(t.projectID), 1);
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->Exec(c.setup).ok());
        ASSERT_TRUE((*conn)->Close().ok());
      }
    }
    DBWrapper w = NewDBWrapper(Driver());
    ::testing::internal::CaptureStdout();
    storage::Result<void> err = w.Open(t.name, t.projectID);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(w.Status, "close");
    EXPECT_EQ(w.DB(), nullptr);
    EXPECT_EQ(w.Name, "");
  }
}

// Views of an older version: other columns, another column type, and a view of theirs reading
// one of them. The open replaces them with ours and keeps the rows.
TEST_P(DBWrapperTest, ViewsOfAnOlderShapeAreReplaced) {
  OpenMain(Main());
  Exec("INSERT INTO tbl_brenk (\"brenkId\", author, color, \"parentBrenkId\") VALUES (1, 'bo', '#f00', -1)");
  Exec("INSERT INTO tbl_source (\"sourceId\", title) VALUES (2, 'Interview')");
  Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, "
       "length) VALUES (5, 'ann', 1, 1, 2, 0, 4)");
  for (const char* v : {"v_metadata_overview", "v_metadata_key_occurrences", "v_brenk_hierarchy",
                        "v_highlight_overlap", "v_highlight_query", "v_highlight"}) {
    Exec(std::string("DROP VIEW ") + v + (IsSQLite() ? "" : " CASCADE"));
  }
  Exec("CREATE VIEW v_highlight AS SELECT \"highlightId\", 'old' AS shape FROM tbl_highlight");
  Exec("CREATE VIEW v_highlight_query AS SELECT \"highlightId\", CAST(start AS text) AS start FROM tbl_highlight");
  Exec("CREATE VIEW v_metadata_key_occurrences AS SELECT \"keyId\" AS key FROM tbl_source_metadata");
  Exec("CREATE VIEW v_metadata_overview AS SELECT * FROM v_metadata_key_occurrences");
  ASSERT_TRUE(Main().Close().ok());

  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    OpenMain(Main());
    ASSERT_EQ(Main().Status, "open");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM v_highlight WHERE \"highlightId\" = 5 AND color = '#f00'"), 1);
    EXPECT_EQ(Scalar("SELECT start + length FROM v_highlight_query WHERE \"highlightId\" = 5"), 4);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM v_metadata_overview"), 0);
    std::multiset<std::string> views = Objects(true);
    EXPECT_EQ(views, std::multiset<std::string>(kViews.begin(), kViews.end()));
    ASSERT_TRUE(Main().Close().ok());
  }
}

TEST_P(DBWrapperTest, PostgresWithoutSettingsFails) {
  ClearPostgresSettings();
  DBWrapper w = NewDBWrapper("postgres");
  ::testing::internal::CaptureStdout();
  storage::Result<void> err = w.Open("p", RandomUUIDText());
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(w.Status, "failure");
  EXPECT_TRUE(w.Close().ok());
  EXPECT_EQ(w.Status, "close");
}

TEST_P(DBWrapperTest, PrintedConnectionTextHidesThePassword) {
  if (IsSQLite()) GTEST_SKIP() << "only PostgreSQL opens print a connection text";
  PostgresSettings s = SettingsFromEnv();
  const std::string secret = "Zq8-never-printed";
  s.password = secret;  // the test cluster trusts local users, so any password connects
  SetPostgresSettings(s);
  ::testing::internal::CaptureStdout();
  storage::Result<void> err = Main().Open(main_target_.name, main_target_.projectID);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.error().Message();
  EXPECT_THAT(out, HasSubstr("password=****"));
  EXPECT_THAT(out, HasSubstr("dbname=" + main_target_.projectID));
  EXPECT_THAT(out, Not(HasSubstr(secret)));
}

INSTANTIATE_TEST_SUITE_P(Engines, DBWrapperTest,
                         ::testing::Values(Engine::kSQLite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace models::testing
