#pragma once
// Throwaway project databases for the snapshot tests: a SQLite file in a temporary directory, or
// a PostgreSQL database with a random UUID name on the test cluster (support/databases.hpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "models/db_wrapper.hpp"
#include "storage/connection.hpp"
#include "support/project_databases.hpp"

namespace snapshot_test {

using Engine = testdb::Engine;
using testdb::Engines;
using testdb::PostgresWanted;
using testdb::EngineName;
using testdb::TempDir;

// The shared maker of PostgreSQL databases, with the service's settings pointed at its cluster.
class PostgresDatabases : public testdb::PostgresDatabases {
 public:
  PostgresDatabases();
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
