// Project files that did not come from the service: record tables made as views, virtual tables
// or with computed columns, indexes on computed values, values past the bound of one value, databases of other programs and files
// the process may only read. Each is refused (or fails its read) with a clear error, and a file
// refused at the open is left byte for byte as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "models/db_wrapper.hpp"
#include "storage/connection.hpp"
#include "support/craft.hpp"
#include "support/environment.hpp"

namespace models::testing {
namespace {

using ::testing::HasSubstr;

using testdb::CraftProject;
using testdb::FileBytes;

// tbl_chat as something else than a table of stored data, each with the columns a chat table has.
struct Crafted {
  const char* name;
  std::vector<std::string> statements;
  const char* refusal;
};
const std::vector<Crafted> kCrafted = {
    {"huge value", testdb::crafted_chat::kHugeView, "is a view, not a table"},
    {"endless view", testdb::crafted_chat::kEndlessView, "is a view, not a table"},
    {"case of the name",
     {"DROP TABLE tbl_chat", "CREATE VIEW TBL_Chat AS SELECT 1 AS id, '' AS author, '' AS message, '' AS timestamp"},
     "is a view, not a table"},
    {"virtual table",
     {"DROP TABLE tbl_chat", "CREATE VIRTUAL TABLE tbl_chat USING rtree(id, a, b)"},
     "is a virtual table, not a table"},
    {"computed column", testdb::crafted_chat::kHugeColumn, "tbl_chat has a computed column, not stored data"},
    {"computed column added later", testdb::crafted_chat::kSlowRows,
     "tbl_chat has a computed column, not stored data"},
    {"costly one-step expression", testdb::crafted_chat::kCostlyColumn,
     "tbl_chat has a computed column, not stored data"},
    {"stored computed column",
     {"DROP TABLE tbl_chat",
      "CREATE TABLE tbl_chat (id integer, author text, message text GENERATED ALWAYS AS ('m' || id) STORED, "
      "timestamp datetime, PRIMARY KEY (id))",
      "INSERT INTO tbl_chat (id) VALUES (1)"},
     "tbl_chat has a computed column, not stored data"},
};

TEST(CraftedProjectFile, ARecordTableThatIsNoTableOfStoredDataIsRefusedAndTheFileLeftAsItWas) {
  testdb::TempDir dir;
  for (const Crafted& c : kCrafted) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".tvn");
    CraftProject(path, c.statements);
    const std::string before = FileBytes(path);
    // Every way a file comes in: an open that may create, an open of an existing project file
    // (the reads of the conversions), and a file of unknown origin (an upload), which may be
    // refused by its first open already.
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(way);
      DBWrapper w = NewDBWrapper("sqlite3");
      storage::Result<void> opened;
      if (way == 0) opened = w.Open(path, "");
      if (way == 1) opened = w.OpenProjectFile(path);
      if (way == 2) {
        auto conn = storage::OpenSQLiteUntrusted(path);
        opened = conn.ok() ? w.OpenOn(std::move(*conn), path, "") : storage::Result<void>(conn.error());
      }
      ASSERT_FALSE(opened.ok());
      EXPECT_THAT(opened.error().Message(), HasSubstr(c.refusal));
      EXPECT_THAT(opened.error().Message(), HasSubstr("the file is not opened"));
      EXPECT_EQ(w.Status, "close");
      EXPECT_EQ(w.DB(), nullptr);
      (void)w.Close();
      EXPECT_EQ(FileBytes(path), before);
      EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    }
  }
}

// A file of unknown origin is checked whole before it is read, and that check would compute what
// the file defines for every row of every table: a computed column of a table the project does
// not have, an index on an expression or with a WHERE clause. Such files are refused before the
// check reads a row. CHECK constraints are not computed at all: a row that breaks its table's
// own CHECK does not refuse the file (the check would have found it).
TEST(CraftedProjectFile, AFileOfUnknownOriginIsRefusedBeforeItsCheckComputesAnything) {
  testdb::TempDir dir;
  const std::string costly = testdb::crafted_chat::kCostlyExpression;
  const std::vector<Crafted> refused = {
      {"computed column of another table",
       {"CREATE TABLE notes (id integer)", "INSERT INTO notes (id) VALUES (1)",
        // Added afterwards, so that making the row computed nothing.
        "ALTER TABLE notes ADD COLUMN body text GENERATED ALWAYS AS " + costly + " VIRTUAL"},
       "notes has a computed column, not stored data"},
      // Cheap expressions here: the rows below are inserted through them.
      {"index on an expression", {"CREATE INDEX computed ON tbl_chat (length(message))"},
       "index computed is computed, not stored data"},
      {"index with a WHERE clause", {"CREATE INDEX computed ON tbl_chat (id) WHERE length(message) > 0"},
       "index computed is computed, not stored data"},
  };
  for (const Crafted& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".tvn");
    CraftProject(path, c.statements);
    testdb::CraftExec(path, {"INSERT INTO tbl_chat (id, author, message) VALUES (1, 'eve', 'm'), (2, 'eve', 'n')"});
    const std::string before = FileBytes(path);
    auto conn = storage::OpenSQLiteUntrusted(path);
    ASSERT_FALSE(conn.ok());
    EXPECT_THAT(conn.error().Message(), HasSubstr(c.refusal));
    EXPECT_EQ(conn.error().GetCode(), storage::Error::Code::kInvalid);
    EXPECT_EQ(FileBytes(path), before);
  }

  const std::string path = dir.File("check.tvn");
  CraftProject(path, {"DROP TABLE tbl_chat",
                      "CREATE TABLE tbl_chat (id integer, author text, message text CHECK (message <> 'broken'), "
                      "timestamp datetime, PRIMARY KEY (id))",
                      "PRAGMA ignore_check_constraints = ON",
                      "INSERT INTO tbl_chat (id, author, message) VALUES (1, 'eve', 'broken')"});
  auto conn = storage::OpenSQLiteUntrusted(path);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  DBWrapper w = NewDBWrapper("sqlite3");
  ASSERT_TRUE(w.OpenOn(std::move(*conn), path, "").ok());
  auto message = w.DB()->QueryScalar("SELECT message FROM tbl_chat WHERE id = 1");
  ASSERT_TRUE(message.ok()) << message.error().Message();
  EXPECT_EQ(message->AsText(), "broken");
  (void)w.Close();
}

// A stored value past the bound of one value fails its read instead of being made: the bound
// holds for what a file stores as for what the service computes (set low here; the default is
// 64 MiB).
TEST(CraftedProjectFile, AValuePastTheBoundFailsItsReadWithAClearError) {
  testdb::TempDir dir;
  const std::string path = dir.File("large.tvn");
  CraftProject(path, {"INSERT INTO tbl_chat (id, author, message, timestamp) VALUES "
                      "(1, 'eve', printf('%.*c', 3000000, 'x'), '2024-01-01 00:00:00+00:00')"});
  ::setenv("TOLVANE_MAX_VALUE_BYTES", "1000000", 1);
  DBWrapper w = NewDBWrapper("sqlite3");
  auto opened = w.Open(path, "");
  ::unsetenv("TOLVANE_MAX_VALUE_BYTES");
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  auto rows = w.DB()->Query("SELECT * FROM tbl_chat");
  ASSERT_FALSE(rows.ok());
  EXPECT_THAT(rows.error().Message(), HasSubstr("string or blob too big"));
  EXPECT_THAT(rows.error().Message(), HasSubstr("TOLVANE_MAX_VALUE_BYTES"));
  // The handle serves on: other reads of the project work.
  auto count = w.DB()->QueryScalar("SELECT count(*) FROM tbl_chat");
  ASSERT_TRUE(count.ok()) << count.error().Message();
  EXPECT_EQ(count->AsInt(), 1);
  (void)w.Close();
}

// The reads of the conversions never make a file and never add the project's tables to a
// database of another program.
TEST(CraftedProjectFile, AnOpenOfAProjectFileNeitherCreatesNorChangesOtherFiles) {
  testdb::TempDir dir;
  for (const std::string& path : testdb::FilesThatAreNoProject(dir.Path())) {
    SCOPED_TRACE(path);
    const bool existed = std::filesystem::exists(path);
    const std::string before = existed ? FileBytes(path) : "";
    DBWrapper w = NewDBWrapper("sqlite3");
    EXPECT_FALSE(w.OpenProjectFile(path).ok());
    EXPECT_NE(w.Status, "open");
    (void)w.Close();
    EXPECT_EQ(std::filesystem::exists(path), existed);
    if (existed) {
      EXPECT_EQ(FileBytes(path), before);
    }
  }
  // A project file, even one that lacks some of the tables, opens and is completed.
  const std::string project = dir.File("project.tvn");
  CraftProject(project, {"DROP TABLE tbl_memo"});
  DBWrapper w = NewDBWrapper("sqlite3");
  ASSERT_TRUE(w.OpenProjectFile(project).ok());
  EXPECT_TRUE(w.DB()->QueryScalar("SELECT count(*) FROM tbl_memo").ok());
  (void)w.Close();
}

// A file the process may only read: the open says so and changes nothing. Permissions do not
// stop root, so as root the open runs in a child process under the "nobody" user.
TEST(CraftedProjectFile, AReadOnlyFileIsRefusedWithAClearErrorAndLeftAsItWas) {
  testdb::TempDir dir;
  const std::string path = dir.File("read-only.tvn");
  // A file with repairs due (a brenk that is its own parent): an open that wrote would change it.
  CraftProject(path, {"INSERT INTO tbl_brenk (\"brenkId\", \"parentBrenkId\") VALUES (5, 5)"});
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string before = FileBytes(path);
  struct stat st_before {};
  ASSERT_EQ(::stat(path.c_str(), &st_before), 0);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    DBWrapper w = NewDBWrapper("sqlite3");
    auto opened = w.Open(path, "");
    std::string message = opened.ok() ? "opened" : opened.error().Message();
    (void)w.Close();
    ssize_t n = ::write(pipe_fds[1], message.data(), message.size());
    ::_exit(n == static_cast<ssize_t>(message.size()) ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not run the open";
  EXPECT_EQ(message, storage::kReadOnlyFile);
  EXPECT_EQ(FileBytes(path), before);
  struct stat st_after {};
  ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}

}  // namespace
}  // namespace models::testing
