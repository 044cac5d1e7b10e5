#pragma once
// Throwaway databases for tests, on both engines, made in one place. SQLite: files in a fresh
// temporary directory. PostgreSQL: databases named by random UUIDs on the cluster that the PG*
// variables name, dropped at the end. TOLVANE_TEST_PG set means PostgreSQL must be there: its
// absence then fails the tests instead of skipping them.
#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/connection.hpp"
#include "support/environment.hpp"

namespace testdb {

enum class Engine { kSQLite, kPostgres };

inline std::string EngineName(Engine e) { return e == Engine::kSQLite ? "SQLite" : "Postgres"; }
inline std::string EngineName(const testing::TestParamInfo<Engine>& info) { return EngineName(info.param); }

inline bool PostgresWanted() { return !EnvOr("TOLVANE_TEST_PG").empty(); }

// Every engine a test can use here: SQLite always, PostgreSQL when it is wanted.
inline std::vector<Engine> Engines() {
  std::vector<Engine> out{Engine::kSQLite};
  if (PostgresWanted()) out.push_back(Engine::kPostgres);
  return out;
}

inline std::string RandomUUIDText() {
  static thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

// Creates PostgreSQL databases on the test cluster and drops them (with their connections) at
// the end. Connections take host, port, user, password and sslmode from the PG* variables.
class PostgresDatabases {
 public:
  PostgresDatabases() = default;
  ~PostgresDatabases() {
    // Names handed out as unused may have been created by the code under test.
    if (names_.empty() || !Admin(/*quiet=*/true)) return;
    for (const std::string& name : names_) {
      (void)admin_->Exec("DROP DATABASE IF EXISTS " + storage::QuoteIdent(name) + " WITH (FORCE)");
    }
    (void)admin_->Close();
  }
  PostgresDatabases(const PostgresDatabases&) = delete;
  PostgresDatabases& operator=(const PostgresDatabases&) = delete;

  // Connection text for a database of the test cluster.
  static std::string ConnInfo(const std::string& dbname) { return "dbname=" + dbname; }

  // A new empty database, named by a random UUID; empty (with a test failure) when the cluster
  // cannot be reached or refuses.
  std::string Create() {
    if (!Admin()) return {};
    std::string name = RandomUUIDText();
    if (auto err = admin_->Exec("CREATE DATABASE " + storage::QuoteIdent(name)); !err.ok()) {
      ADD_FAILURE() << "CREATE DATABASE failed: " << err.error().Message();
      return {};
    }
    names_.push_back(name);
    return name;
  }

  // A name that no database has; dropped at the end should something create it meanwhile.
  std::string Unused() {
    std::string name = RandomUUIDText();
    names_.push_back(name);
    return name;
  }

 private:
  bool Admin(bool quiet = false) {
    if (admin_) return true;
    auto conn = storage::OpenPostgres(ConnInfo("postgres"), 1);
    if (!conn) {
      if (!quiet) ADD_FAILURE() << "PostgreSQL unreachable: " << conn.error().Message();
      return false;
    }
    admin_ = *conn;
    return true;
  }

  std::shared_ptr<storage::Connection> admin_;
  std::vector<std::string> names_;
};

#define TOLVANE_BOTH_ENGINES(Suite)                                                                      \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite, testing::Values(testdb::Engine::kSQLite, testdb::Engine::kPostgres), \
                           [](const testing::TestParamInfo<testdb::Engine>& info) { return testdb::EngineName(info); })

}  // namespace testdb
