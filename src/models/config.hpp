#pragma once
// Process-wide database settings of the models module. Written once during start-up, before
// any request is served, and only read afterwards.
#include <memory>
#include <string>
#include <string_view>

#include "storage/connection.hpp"

namespace models {

// "sqlite3" in local mode, "postgres" in cloud mode; empty before start-up.
extern std::string defaultDBDriver;
// The registry database (cloud mode); null in local mode and before the registry is opened.
extern std::shared_ptr<storage::Connection> ProjectDB;
// Origin of the web client (cloud mode); empty in local mode.
extern std::string WebClientURL;

inline constexpr std::string_view kDriverSQLite = "sqlite3";
inline constexpr std::string_view kDriverPostgres = "postgres";

// Where the PostgreSQL server of the project databases and the registry is.
struct PostgresSettings {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string sslmode;
};

// Installs the PostgreSQL settings from which connection texts are built (start-up in cloud
// mode, or tests). Until then no connection text can be built.
void SetPostgresSettings(PostgresSettings settings);
void ClearPostgresSettings();
bool HasPostgresSettings();

// "host=%s port=%s user=%s password=%s dbname=%s sslmode=%s" over the installed settings;
// empty when none are installed. Values that are empty or hold blanks, quotes or backslashes
// are single-quoted the way libpq reads them, so that no value can add a keyword of its own.
std::string dbConnectionString(std::string_view dbName);
// The same text with the password replaced by "****": the form that may be printed.
std::string dbConnectionStringForDisplay(std::string_view dbName);

// The text builder itself, for the settings given.
std::string BuildConnectionString(const PostgresSettings& s, std::string_view dbName,
                                  bool maskPassword);

// Start-up, first half. Local mode: the default driver becomes "sqlite3" and nothing is read.
// Cloud mode: reads PGUSER, PGPASSWORD, PGHOST, PGPORT and PGSSLMODE in that order (each
// required: a missing one ends the process), installs them and makes "postgres" the default.
// The registry database is opened after this step and before ReadWebClientURL.
void LoadDatabaseSettings();

// Start-up, last step of cloud mode: reads web_client_url (required) into WebClientURL.
// Does nothing in local mode.
void ReadWebClientURL();

}  // namespace models
