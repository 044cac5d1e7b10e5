#pragma once
// Test databases on both engines. SQLite: a file in a fresh temporary directory. PostgreSQL:
// a database with a random name on the server named by the PG* variables, dropped afterwards;
// skipped when TOLVANE_TEST_PG is unset, a failure when it is set and the server is unreachable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "storage/connection.hpp"

namespace testdb {

enum class Engine { kSQLite, kPostgres };

inline std::string EngineName(const testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSQLite ? "SQLite" : "Postgres";
}

inline std::string RandomName(const std::string& prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s = prefix;
  for (int i = 0; i < 12; ++i) s.push_back(digits[rng() % 36]);
  return s;
}

inline bool PostgresWanted() {
  const char* v = std::getenv("TOLVANE_TEST_PG");
  return v && *v;
}

// Connection text for a database on the test server (libpq takes host, port, user and
// sslmode from the PG* variables).
inline std::string PgConnInfo(const std::string& dbname) { return "dbname=" + dbname; }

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
      dir_ = std::filesystem::temp_directory_path() / RandomName("tolvane-storage-");
      std::filesystem::create_directories(dir_);
      path_ = (dir_ / "project.tvn").string();
    } else {
      if (!PostgresWanted()) return false;
      auto admin = storage::OpenPostgres(PgConnInfo("postgres"), 1);
      if (!admin) {
        ADD_FAILURE() << "PostgreSQL unreachable: " << admin.error().Message();
        return false;
      }
      name_ = RandomName("tv_test_");
      if (auto err = (*admin)->Exec("CREATE DATABASE " + storage::QuoteIdent(name_))) {
        ADD_FAILURE() << "CREATE DATABASE failed: " << err->Message();
        return false;
      }
      (*admin)->Close();
      created_ = true;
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
  const std::filesystem::path& Dir() const { return dir_; }

  void Drop() {
    if (conn_) conn_->Close();
    conn_.reset();
    if (engine_ == Engine::kSQLite) {
      if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
      }
    } else if (created_) {
      created_ = false;
      if (auto admin = storage::OpenPostgres(PgConnInfo("postgres"), 1)) {
        (*admin)->Exec("DROP DATABASE IF EXISTS " + storage::QuoteIdent(name_) +
                       " WITH (FORCE)");
        (*admin)->Close();
      }
    }
  }

 private:
  Engine engine_;
  std::filesystem::path dir_;
  std::string path_;
  std::string name_;
  bool created_ = false;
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

#define TOLVANE_BOTH_ENGINES(Suite)                                                  \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                            \
                           testing::Values(testdb::Engine::kSQLite,                   \
                                           testdb::Engine::kPostgres),                \
                           testdb::EngineName)

}  // namespace testdb
