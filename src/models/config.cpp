/*
 * Holds the models module's process-wide settings and turns the installed PostgreSQL settings into
 * libpq connection texts. LoadDatabaseSettings fills them from the environment in cloud mode.
 * dbConnectionString and its display form read them under settings_mu and give an empty text when
 * none are installed. Every value goes through AppendValue, which quotes it only when libpq would
 * misread it bare.
 */
#include "models/config.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "utils/env.hpp"

namespace models {

std::string defaultDBDriver;
std::shared_ptr<storage::Connection> ProjectDB;
std::string WebClientURL;

namespace {

// Set during start-up only; the lock keeps tests that swap settings honest.
std::mutex settings_mu;
// Empty until SetPostgresSettings runs; every read and write takes settings_mu first.
std::optional<PostgresSettings> settings;

// libpq reads an unquoted value up to the next blank, so an empty value or one with a blank
// would swallow or inject the following keyword; such values are single-quoted with quotes and
// backslashes escaped.
void AppendValue(std::string& out, std::string_view v) {
  // An empty value is never plain: "user= password=x" would make libpq read "password=x" as the
  // user.
  bool plain = !v.empty();
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\'' ||
        c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(v);
    return;
  }
  out.push_back('\'');
  for (char c : v) {
    // Example: the value it's becomes 'it\'s', and a\b becomes 'a\\b'.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

}  // namespace

std::string BuildConnectionString(const PostgresSettings& s, std::string_view dbName,
                                  bool maskPassword) {
  std::string out;
  out.append("host=");
  AppendValue(out, s.host);
  out.append(" port=");
  AppendValue(out, s.port);
  out.append(" user=");
  AppendValue(out, s.user);
  out.append(" password=");
  if (maskPassword) {
    // A fixed text with no blank, so it needs no quoting.
    out.append("****");
  } else {
    AppendValue(out, s.password);
  }
  out.append(" dbname=");
  AppendValue(out, dbName);
  out.append(" sslmode=");
  AppendValue(out, s.sslmode);
  return out;
}

void SetPostgresSettings(PostgresSettings s) {
  std::lock_guard lock(settings_mu);
  settings = std::move(s);
}

void ClearPostgresSettings() {
  std::lock_guard lock(settings_mu);
  settings.reset();
}

bool HasPostgresSettings() {
  std::lock_guard lock(settings_mu);
  return settings.has_value();
}

std::string dbConnectionString(std::string_view dbName) {
  std::lock_guard lock(settings_mu);
  // With no settings the caller gets an empty text, not a text with empty values.
  if (!settings) return {};
  return BuildConnectionString(*settings, dbName, false);
}

std::string dbConnectionStringForDisplay(std::string_view dbName) {
  std::lock_guard lock(settings_mu);
  if (!settings) return {};
  return BuildConnectionString(*settings, dbName, true);
}

void LoadDatabaseSettings() {
  // Local mode installs no PostgreSQL settings, so HasPostgresSettings stays false.
  if (utils::IsLocal()) {
    defaultDBDriver = kDriverSQLite;
    return;
  }
  PostgresSettings s;
  s.user = utils::GetEnvVar("PGUSER", true);
  s.password = utils::GetEnvVar("PGPASSWORD", true);
  s.host = utils::GetEnvVar("PGHOST", true);
  s.port = utils::GetEnvVar("PGPORT", true);
  s.sslmode = utils::GetEnvVar("PGSSLMODE", true);
  defaultDBDriver = kDriverPostgres;
  SetPostgresSettings(std::move(s));
}

void ReadWebClientURL() {
  if (utils::IsLocal()) return;
  WebClientURL = utils::GetEnvVar("web_client_url", true);
}

}  // namespace models
