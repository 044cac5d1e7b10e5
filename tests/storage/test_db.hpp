#pragma once
// One test database on either engine, with one connection open, over the shared makers of
// support/databases.hpp; skipped on PostgreSQL when TOLVANE_TEST_PG is unset, a failure when it
// is set and the server is unreachable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "storage/connection.hpp"
#include "support/databases.hpp"

namespace testdb {

inline std::string RandomName(const std::string& prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s = prefix;
  for (int i = 0; i < 12; ++i) s.push_back(digits[rng() % 36]);
  return s;
}

inline std::string PgConnInfo(const std::string& dbname) { return PostgresDatabases::ConnInfo(dbname); }

// One database for one test; the owner of the files or the PostgreSQL database.
class TestDatabase {
 public:
  explicit TestDatabase(Engine engine) : engine_(engine) {}
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  ~TestDatabase() { Drop(); }

  // Creates the database and opens the first connection. Returns false (with a skip or
  // failure recorded) when the test cannot run.
  bool Create() {
    if (engine_ == Engine::kSQLite) {
      dir_ = std::make_unique<TempDir>("tolvane-storage-");
      path_ = dir_->File("project.tvn");
    } else {
      if (!PostgresWanted()) return false;
      pg_ = std::make_unique<PostgresDatabases>();
      name_ = pg_->Create();
      if (name_.empty()) return false;
    }
    auto conn = Open();
    if (!conn) {
      ADD_FAILURE() << "open failed: " << conn.error().Message();
      return false;
    }
    conn_ = *conn;
    return true;
  }

  // Another, independent connection to the same database.
  storage::Result<std::shared_ptr<storage::Connection>> Open(int pool = 4) const {
    if (engine_ == Engine::kSQLite) return storage::OpenSQLite(path_);
    return storage::OpenPostgres(PgConnInfo(name_), pool);
  }

  storage::Connection& Conn() { return *conn_; }
  std::shared_ptr<storage::Connection> Shared() { return conn_; }
  Engine GetEngine() const { return engine_; }
  const std::string& Path() const { return path_; }
  std::filesystem::path Dir() const { return dir_ ? std::filesystem::path(dir_->Path()) : std::filesystem::path(); }

  void Drop() {
    if (conn_) (void)conn_->Close();
    conn_.reset();
    dir_.reset();
    pg_.reset();
  }

 private:
  Engine engine_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<PostgresDatabases> pg_;
  std::string path_;
  std::string name_;
  std::shared_ptr<storage::Connection> conn_;
};

// Fixture base: one fresh database per test, parameterised by engine.
class EngineTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    if (!db_->Create()) {
      if (HasFailure()) FAIL() << "no test database";  // fatal: the body does not run
      GTEST_SKIP() << "PostgreSQL tests need TOLVANE_TEST_PG=1";
    }
  }
  void TearDown() override { db_.reset(); }

  storage::Connection& Conn() { return db_->Conn(); }
  bool IsSQLite() const { return GetParam() == Engine::kSQLite; }

  std::unique_ptr<TestDatabase> db_;
};

}  // namespace testdb
