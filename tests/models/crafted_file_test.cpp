// Project files that did not come from the service: record tables made as views or virtual
// tables, values computed past the bound of one value, databases of other programs and files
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

// tbl_chat as something else than a table, each with the columns a chat table has.
struct Crafted {
  const char* name;
  std::vector<std::string> statements;
  const char* kind;
};
const std::vector<Crafted> kCrafted = {
    {"huge value", testdb::crafted_chat::kHugeView, "view"},
    {"endless view", testdb::crafted_chat::kEndlessView, "view"},
    {"case of the name",
     {"DROP TABLE tbl_chat", "CREATE VIEW TBL_Chat AS SELECT 1 AS id, '' AS author, '' AS message, '' AS timestamp"},
     "view"},
    {"virtual table",
     {"DROP TABLE tbl_chat", "CREATE VIRTUAL TABLE tbl_chat USING rtree(id, a, b)"},
     "virtual table"},
};

TEST(CraftedProjectFile, ARecordTableThatIsNoTableIsRefusedAndTheFileLeftAsItWas) {
  testdb::TempDir dir;
  for (const Crafted& c : kCrafted) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".tvn");
    CraftProject(path, c.statements);
    const std::string before = FileBytes(path);
    // Every way a file comes in: an open that may create, an open of an existing project file
    // (the reads of the conversions), and a file of unknown origin (an upload).
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(way);
      DBWrapper w = NewDBWrapper("sqlite3");
      storage::Result<void> opened;
      if (way == 0) opened = w.Open(path, "");
      if (way == 1) opened = w.OpenProjectFile(path);
      if (way == 2) {
        auto conn = storage::OpenSQLiteUntrusted(path);
        ASSERT_TRUE(conn.ok()) << conn.error().Message();
        opened = w.OpenOn(std::move(*conn), path, "");
      }
      ASSERT_FALSE(opened.ok());
      EXPECT_THAT(opened.error().Message(), HasSubstr(std::string("is a ") + c.kind + ", not a table"));
      EXPECT_EQ(w.Status, "close");
      EXPECT_EQ(w.DB(), nullptr);
      (void)w.Close();
      EXPECT_EQ(FileBytes(path), before);
      EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    }
  }
}

// A real table whose column the file computes: no value may pass the bound of one value, so the
// read fails instead of making it (the default bound is 64 MiB; this one would be 100 MB).
TEST(CraftedProjectFile, AValuePastTheBoundFailsItsReadWithAClearError) {
  testdb::TempDir dir;
  const std::string path = dir.File("generated.tvn");
  CraftProject(path, {"DROP TABLE tbl_chat",
                     "CREATE TABLE tbl_chat (id integer, author text, message text GENERATED ALWAYS AS "
                     "(replace(hex(zeroblob(50000000)), '0', 'x')) VIRTUAL, timestamp datetime, PRIMARY KEY (id))",
                     "INSERT INTO tbl_chat (id, author, timestamp) VALUES (1, 'eve', '2024-01-01 00:00:00+00:00')"});
  DBWrapper w = NewDBWrapper("sqlite3");
  ASSERT_TRUE(w.Open(path, "").ok());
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
