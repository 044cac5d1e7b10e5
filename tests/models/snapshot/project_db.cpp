#include "project_db.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "models/config.hpp"

namespace snapshot_test {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string RandomUUID() {
  static boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

models::PostgresSettings Settings() {
  models::PostgresSettings s;
  s.host = Env("PGHOST");
  s.port = Env("PGPORT");
  s.user = Env("PGUSER");
  s.password = Env("PGPASSWORD");
  s.sslmode = Env("PGSSLMODE").empty() ? "disable" : Env("PGSSLMODE");
  return s;
}

}  // namespace

std::string EngineName(Engine e) { return e == Engine::kSQLite ? "SQLite" : "Postgres"; }

bool PostgresWanted() { return !Env("TOLVANE_TEST_PG").empty(); }

std::vector<Engine> Engines() {
  std::vector<Engine> out{Engine::kSQLite};
  if (PostgresWanted()) out.push_back(Engine::kPostgres);
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "snapshot-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

PostgresDatabases::PostgresDatabases() {
  if (!PostgresWanted()) return;
  models::SetPostgresSettings(Settings());
  auto conn = storage::OpenPostgres(models::BuildConnectionString(Settings(), "postgres", false), 1);
  if (!conn) {
    ADD_FAILURE() << "PostgreSQL is not reachable: " << conn.error().Message();
    return;
  }
  admin_ = *conn;
}

PostgresDatabases::~PostgresDatabases() {
  if (!admin_) return;
  for (const std::string& name : names_) {
    admin_->Exec("DROP DATABASE IF EXISTS " + storage::QuoteIdent(name) + " WITH (FORCE)");
  }
  admin_->Close();
}

std::string PostgresDatabases::Create() {
  std::string name = RandomUUID();
  if (!admin_) {
    ADD_FAILURE() << "no PostgreSQL server to create a database on";
    return name;
  }
  if (auto err = admin_->Exec("CREATE DATABASE " + storage::QuoteIdent(name))) {
    ADD_FAILURE() << "CREATE DATABASE: " << err->Message();
  }
  names_.push_back(name);
  return name;
}

std::string PostgresDatabases::Unused() {
  std::string name = RandomUUID();
  names_.push_back(name);
  return name;
}

ProjectDB::ProjectDB(Engine engine, TempDir& dir, PostgresDatabases& pg, const std::string& label)
    : engine_(engine),
      wrapper_(models::NewDBWrapper(std::string(
          engine == Engine::kSQLite ? models::kDriverSQLite : models::kDriverPostgres))) {
  if (engine == Engine::kSQLite) {
    path_ = dir.File(label + ".tvn");
  } else {
    uuid_ = pg.Create();
  }
  Reopen();
}

ProjectDB::~ProjectDB() { wrapper_.Close(); }

void ProjectDB::Reopen() {
  wrapper_.Close();
  if (auto err = wrapper_.Open(path_, uuid_)) {
    throw std::runtime_error("cannot open the " + EngineName(engine_) +
                             " project database: " + err->Message());
  }
}

}  // namespace snapshot_test
