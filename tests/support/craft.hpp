#pragma once
// Changes a SQLite file the way another program would: a plain handle of the engine, without the
// bounds the service sets on its own handles (a crafted file may hold what the service refuses
// to make).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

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

}  // namespace testdb
