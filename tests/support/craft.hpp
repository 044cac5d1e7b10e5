#pragma once
// Changes a SQLite file the way another program would: a plain handle of the engine, without the
// bounds the service sets on its own handles (a crafted file may hold what the service refuses
// to make).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models/db_wrapper.hpp"

namespace testdb {

inline void CraftExec(const std::string& path, const std::vector<std::string>& statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  for (const std::string& s : statements) {
    EXPECT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << s << ": " << sqlite3_errmsg(db);
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

// Three paths that hold no project, in `dir`: a name of no file, another program's database (a
// browser's history, say) and an empty file. Opening any of them as a project must neither make
// nor change a file.
inline std::vector<std::string> FilesThatAreNoProject(const std::string& dir) {
  const std::string foreign = dir + "/places.sqlite";
  const std::string empty = dir + "/empty.tvn";
  CraftExec(foreign, {"CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT)",
                      "INSERT INTO moz_places (url) VALUES ('https://example.org')"});
  std::ofstream(empty).close();
  return {dir + "/missing.tvn", foreign, empty};
}

// Writes to the file as another program would, waiting up to `wait` for the file's lock: its
// commit needs every reader of the file to have ended its read. SQLITE_OK when it could write,
// SQLITE_BUSY when the file stayed locked (the write then rolled back).
inline int WriteWhenFree(const std::string& path, std::chrono::milliseconds wait) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, static_cast<int>(wait.count()));
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  // The file's header only: neither the schema nor a table changes.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK && db != nullptr && !sqlite3_get_autocommit(db)) {
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  return rc;
}

// A project file made by the service, then changed with `statements` by another program.
inline void CraftProject(const std::string& path, const std::vector<std::string>& statements) {
  models::DBWrapper w = models::NewDBWrapper("sqlite3");
  ASSERT_TRUE(w.Open(path, "").ok());
  ASSERT_TRUE(w.Close().ok());
  CraftExec(path, statements);
}

// The bytes of a file, to tell whether anything of it changed.
inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Statements that turn a project's tbl_chat into what a crafted file may hold, each with the
// columns a chat table has.
namespace crafted_chat {

// A view of one row whose message, 200 MB of 'x', is computed while the file is read.
inline const std::vector<std::string> kHugeView = {
    "DROP TABLE tbl_chat",
    "CREATE VIEW tbl_chat AS SELECT 1 AS id, 'eve' AS author, printf('%.*c', 200000000, 'x') AS message, "
    "'2024-01-01 00:00:00+00:00' AS timestamp"};
// A view whose rows never end.
inline const std::vector<std::string> kEndlessView = {
    "DROP TABLE tbl_chat",
    "CREATE VIEW tbl_chat AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
    "SELECT i AS id, 'eve' AS author, 'm' AS message, '2024-01-01 00:00:00+00:00' AS timestamp FROM n"};
// A real table of one row whose message column computes 200 MB.
inline const std::vector<std::string> kHugeColumn = {
    "DROP TABLE tbl_chat",
    "CREATE TABLE tbl_chat (id integer, author text, message text GENERATED ALWAYS AS "
    "(replace(hex(zeroblob(100000000)), '0', 'x')) VIRTUAL, timestamp datetime, PRIMARY KEY (id))",
    "INSERT INTO tbl_chat (id, author, timestamp) VALUES (1, 'eve', '2024-01-01 00:00:00+00:00')"};
// `rows` rows whose message is a computed text of 60 MB each (under the bound of one value): a
// file of a few kilobytes that reads as gigabytes.
inline std::vector<std::string> ComputedMessages(int rows) {
  return {"DROP TABLE tbl_chat",
          "CREATE TABLE tbl_chat (id integer, author text, message text GENERATED ALWAYS AS "
          "(printf('%.*c', 60000000, 'x')) VIRTUAL, timestamp datetime, PRIMARY KEY (id))",
          "INSERT INTO tbl_chat (id, author, timestamp) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
          "FROM n WHERE i < " + std::to_string(rows) + ") SELECT i, 'eve', '2024-01-01 00:00:00+00:00' FROM n"};
}
// One costly call per row, which the engine runs within a single step: a LIKE of a
// 50,000-character pattern over a computed 6 MB text takes minutes, and a look at the time or at
// the client only comes every few steps.
inline const std::string kCostlyExpression =
    "(printf('%.*c', 6000000, 'a') LIKE ('%' || printf('%.*c', 49998, 'a') || 'b'))";
inline const std::vector<std::string> kCostlyColumn = {
    "DROP TABLE tbl_chat",
    "CREATE TABLE tbl_chat (id integer, author text, timestamp datetime, PRIMARY KEY (id))",
    "INSERT INTO tbl_chat (id) VALUES (1), (2)",
    "ALTER TABLE tbl_chat ADD COLUMN message text GENERATED ALWAYS AS " + kCostlyExpression + " VIRTUAL"};
// 100,000 rows whose message costs a megabyte of work each: minutes to read, a small file.
inline const std::vector<std::string> kSlowRows = {
    "DROP TABLE tbl_chat",
    "CREATE TABLE tbl_chat (id integer, author text, timestamp datetime, PRIMARY KEY (id))",
    "INSERT INTO tbl_chat (id) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
    "SELECT i FROM n",
    // Added afterwards, so that making the rows computed nothing.
    "ALTER TABLE tbl_chat ADD COLUMN message text GENERATED ALWAYS AS "
    "(length(printf('%.*c', 1000000 + id % 7, 'x'))) VIRTUAL"};
// A project whose reading takes seconds from stored data alone: 40,000 chat messages of 8 KB.
inline const std::vector<std::string> kLargeStoredRows = {
    "INSERT INTO tbl_chat (id, author, message, timestamp) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
    "SELECT i + 1 FROM n WHERE i < 40000) SELECT i, 'eve', printf('%.*c', 8000, 'm'), "
    "'2024-01-01 00:00:00+00:00' FROM n"};

}  // namespace crafted_chat

}  // namespace testdb
