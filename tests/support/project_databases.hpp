#pragma once
// The service's PostgreSQL settings for the test cluster, for tests that open projects through
// models (DBWrapper) on the databases of support/databases.hpp.
#include "models/config.hpp"
#include "support/databases.hpp"

namespace testdb {

// From PGHOST, PGPORT, PGUSER, PGPASSWORD and PGSSLMODE, with libpq's usual defaults for a
// local cluster.
inline models::PostgresSettings PostgresSettingsFromEnv() {
  models::PostgresSettings s;
  s.host = EnvOr("PGHOST", "127.0.0.1");
  s.port = EnvOr("PGPORT", "5432");
  s.user = EnvOr("PGUSER", "postgres");
  s.password = EnvOr("PGPASSWORD");
  s.sslmode = EnvOr("PGSSLMODE", "disable");
  return s;
}

}  // namespace testdb
