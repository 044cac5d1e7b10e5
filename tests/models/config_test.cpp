/*
 * Tests how Postgres connection strings are built, quoted and masked, how the process-wide
 * settings are set and cleared, and how startup reads the environment in local and cloud mode. The
 * settings, defaultDBDriver and WebClientURL are globals, so each test clears them before and
 * after it runs. StartupTest saves and unsets the environment variables it reads before each test
 * and restores the saved values afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "models/config.hpp"

namespace models {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ConnectionString, BuildsTheTextInItsOrder) {
  struct Case {
    PostgresSettings s;
    std::string db;
    std::string want;
    std::string masked;
  };
  // Settings are given as host, port, user, password, sslmode; the text always lists the keywords
  // as host, port, user, password, dbname, sslmode.
  const Case cases[] = {
      {{"db.example", "5432", "svc", "pw", "require"},
       "0b5e0f3c-7a43-4d5e-9a0e-6d3c2f1a9b8c",
       "host=db.example port=5432 user=svc password=pw dbname=0b5e0f3c-7a43-4d5e-9a0e-6d3c2f1a9b8c "
       "sslmode=require",
       "host=db.example port=5432 user=svc password=**** dbname=0b5e0f3c-7a43-4d5e-9a0e-6d3c2f1a9b8c "
       "sslmode=require"},
      // An empty value would swallow the next keyword, a blank would start one: both are quoted.
      {{"h", "1", "u", "", "disable"},
       "registry",
       "host=h port=1 user=u password='' dbname=registry sslmode=disable",
       "host=h port=1 user=u password=**** dbname=registry sslmode=disable"},
      {{"h", "1", "u", "it's\\x", "disable"},
       "x host=evil",
       "host=h port=1 user=u password='it\\'s\\\\x' dbname='x host=evil' sslmode=disable",
       "host=h port=1 user=u password=**** dbname='x host=evil' sslmode=disable"},
  };
  // The masked form replaces the password with four stars even when it is empty, while other
  // values keep their quoting, as in dbname='x host=evil'.
  for (const Case& c : cases) {
    EXPECT_EQ(BuildConnectionString(c.s, c.db, false), c.want);
    EXPECT_EQ(BuildConnectionString(c.s, c.db, true), c.masked);
  }
}

TEST(ConnectionString, EmptyWithoutSettings) {
  ClearPostgresSettings();
  EXPECT_FALSE(HasPostgresSettings());
  EXPECT_EQ(dbConnectionString("x"), "");
  SetPostgresSettings({"h", "1", "u", "secret", "disable"});
  EXPECT_EQ(dbConnectionString("x"), "host=h port=1 user=u password=secret dbname=x sslmode=disable");
  EXPECT_THAT(dbConnectionStringForDisplay("x"), Not(HasSubstr("secret")));
  ClearPostgresSettings();
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only variables that were set are saved, so one that was unset before the test is unset again
    // after TearDown.
    for (const char* n : kVars) {
      const char* v = std::getenv(n);
      if (v) saved_.emplace_back(n, v);
      unsetenv(n);
    }
    defaultDBDriver.clear();
    WebClientURL.clear();
    ClearPostgresSettings();
  }
  void TearDown() override {
    for (const char* n : kVars) unsetenv(n);
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
    defaultDBDriver.clear();
    WebClientURL.clear();
    ClearPostgresSettings();
  }
  static constexpr const char* kVars[] = {"LOCAL",  "PGUSER",    "PGPASSWORD",    "PGHOST",
                                          "PGPORT", "PGSSLMODE", "web_client_url"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(StartupTest, LocalModeChoosesSQLiteAndReadsNothing) {
  // With LOCAL=true the driver is SQLite, and neither Postgres settings nor the web client URL are
  // loaded.
  setenv("LOCAL", "true", 1);
  LoadDatabaseSettings();
  ReadWebClientURL();
  EXPECT_EQ(defaultDBDriver, "sqlite3");
  EXPECT_FALSE(HasPostgresSettings());
  EXPECT_EQ(WebClientURL, "");
}

TEST_F(StartupTest, CloudModeReadsTheServerAndTheWebClient) {
  setenv("PGUSER", "svc", 1);
  setenv("PGPASSWORD", "pw", 1);
  setenv("PGHOST", "db", 1);
  setenv("PGPORT", "6432", 1);
  setenv("PGSSLMODE", "verify-full", 1);
  setenv("web_client_url", "https://app.example", 1);
  LoadDatabaseSettings();
  ReadWebClientURL();
  // Without LOCAL the driver is postgres and dbConnectionString puts the given name in as dbname.
  EXPECT_EQ(defaultDBDriver, "postgres");
  EXPECT_EQ(dbConnectionString("p"),
            "host=db port=6432 user=svc password=pw dbname=p sslmode=verify-full");
  EXPECT_EQ(WebClientURL, "https://app.example");
}

TEST_F(StartupTest, MissingVariableEndsTheProcessAtItsStep) {
  // Read in the order PGUSER, PGPASSWORD, ...: with PGUSER set and PGPASSWORD empty the
  // message names PGPASSWORD.
  setenv("PGUSER", "svc", 1);
  // An empty value counts as missing, like an unset variable.
  setenv("PGPASSWORD", "", 1);
  // The statements run in a child process; the final exit(0) makes the test fail if
  // LoadDatabaseSettings returns instead of ending the process with code 1.
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the message goes to standard output; the death test reads stderr
        LoadDatabaseSettings();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "PGPASSWORD is not set in current environment");
}

}  // namespace
}  // namespace models
