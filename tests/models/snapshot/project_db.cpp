/*
 * Builds and opens the throwaway project databases used by the snapshot tests. The engine picks
 * the driver, a SQLite file path under the temp directory, or a newly created PostgreSQL database.
 * Any failure to open throws.
 */
#include "project_db.hpp"

#include <stdexcept>

#include "models/config.hpp"

namespace snapshot_test {

PostgresDatabases::PostgresDatabases() {
  // The service settings change only when PostgreSQL tests are wanted, so SQLite-only runs need no
  // cluster environment.
  if (PostgresWanted()) models::SetPostgresSettings(testdb::PostgresSettingsFromEnv());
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

ProjectDB::~ProjectDB() { (void)wrapper_.Close(); }

void ProjectDB::Reopen() {
  (void)wrapper_.Close();
  // SQLite opens by path_ and PostgreSQL by uuid_. The field not used by the engine stays empty.
  if (auto err = wrapper_.Open(path_, uuid_); !err.ok()) {
    throw std::runtime_error("cannot open the " + EngineName(engine_) +
                             " project database: " + err.error().Message());
  }
}

}  // namespace snapshot_test
