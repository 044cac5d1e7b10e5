#pragma once
// Throwaway project databases for the snapshot tests: a SQLite file in a temporary directory, or
// a PostgreSQL database with a random UUID name on the cluster named by PGHOST/PGPORT/PGUSER.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "models/db_wrapper.hpp"
#include "storage/connection.hpp"

namespace snapshot_test {

enum class Engine { kSQLite, kPostgres };

std::string EngineName(Engine e);
// Every engine the tests can use here: SQLite always, PostgreSQL when TOLVANE_TEST_PG is set.
std::vector<Engine> Engines();
// True when TOLVANE_TEST_PG is set (then PostgreSQL must be reachable).
bool PostgresWanted();

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates and drops PostgreSQL databases named by random UUIDs.
class PostgresDatabases {
 public:
  PostgresDatabases();
  ~PostgresDatabases();
  // A new empty database; its name (a UUID text). Fails the test when the server is unreachable.
  std::string Create();
  // A UUID naming no database (dropped at the end should it be created meanwhile).
  std::string Unused();

 private:
  std::shared_ptr<storage::Connection> admin_;
  std::vector<std::string> names_;
};

// One project database, opened through a DBWrapper as the service opens it.
class ProjectDB {
 public:
  ProjectDB(Engine engine, TempDir& dir, PostgresDatabases& pg, const std::string& label);
  ~ProjectDB();

  models::DBWrapper& Wrapper() { return wrapper_; }
  storage::Connection& Conn() { return *wrapper_.DB(); }
  const std::string& Path() const { return path_; }  // SQLite file
  const std::string& UUID() const { return uuid_; }  // PostgreSQL database
  // Closes and opens again (so the next read goes through a fresh handle).
  void Reopen();

 private:
  Engine engine_;
  std::string path_;
  std::string uuid_;
  models::DBWrapper wrapper_;
};

// A test run once per engine, with the places its project databases live in.
class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  ProjectDB Make(const std::string& label) { return ProjectDB(GetParam(), dir_, pg_, label); }

  TempDir dir_;
  PostgresDatabases pg_;
};

}  // namespace snapshot_test
