#pragma once
// One fresh project database per test, on SQLite (a file in a temp dir) or PostgreSQL (a
// database with a random UUID name on the cluster of the test environment, dropped at the end).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/config.hpp"
#include "models/db_wrapper.hpp"
#include "storage/connection.hpp"
#include "support/project_databases.hpp"

namespace models::testing {

using Engine = testdb::Engine;

std::string EngineName(const ::testing::TestParamInfo<Engine>& info);

// PostgreSQL settings of the test environment (PGHOST, PGPORT, PGUSER, PGPASSWORD, PGSSLMODE).
PostgresSettings SettingsFromEnv();
// TOLVANE_TEST_PG=1: PostgreSQL must be there, so its absence fails the tests.
bool PostgresRequired();
std::string RandomUUIDText();

class ProjectDBTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool IsSQLite() const { return GetParam() == Engine::kSQLite; }
  std::string Driver() const { return IsSQLite() ? "sqlite3" : "postgres"; }

  // A fresh database of the engine that no wrapper has opened yet. SQLite: a path in the temp
  // dir (no file yet); PostgreSQL: an empty database named by a random UUID.
  struct Target {
    std::string name;       // what Open takes as name
    std::string projectID;  // what Open takes as projectID
  };
  Target NewTarget();

  // Opens `w` (created for the engine) on the test's main target.
  void OpenMain(DBWrapper& w);
  // The wrapper of the test, open on the main target.
  DBWrapper& Main() { return main_; }
  storage::Executor& DB() { return *main_.DB(); }

  // Runs a statement on the open main database and fails the test on error.
  void Exec(std::string_view sql, const storage::Values& args = {});
  // Runs a statement that must deliver one integer.
  std::int64_t Scalar(std::string_view sql, const storage::Values& args = {});

  Target main_target_;
  DBWrapper main_;
  std::string temp_dir_;

 private:
  std::unique_ptr<testdb::TempDir> dir_;
  std::unique_ptr<testdb::PostgresDatabases> pg_;
  std::string saved_driver_;
};

// A ProjectDBTest whose main database is already open when the test body starts.
class OpenProjectDBTest : public ProjectDBTest {
 protected:
  void SetUp() override {
    ProjectDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    OpenMain(Main());
  }
};

}  // namespace models::testing
