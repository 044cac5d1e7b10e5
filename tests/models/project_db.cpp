/*
 * Runs each test against a fresh project database chosen by the engine parameter, with engine
 * names, PostgreSQL settings and UUIDs taken from the testdb helpers. SetUp saves the global
 * defaultDBDriver, sets the engine's driver, and builds a wrapper and target that are not opened
 * yet. TearDown closes the wrapper, releases the PostgreSQL databases and temp dir, and restores
 * the saved driver so the next test starts from the same global value. Exec and Scalar run
 * statements on the open main database and report errors as test failures.
 */
#include "project_db.hpp"

#include <memory>

namespace models::testing {

std::string EngineName(const ::testing::TestParamInfo<Engine>& info) { return testdb::EngineName(info.param); }

PostgresSettings SettingsFromEnv() { return testdb::PostgresSettingsFromEnv(); }

bool PostgresRequired() { return testdb::PostgresWanted(); }

std::string RandomUUIDText() { return testdb::RandomUUIDText(); }

void ProjectDBTest::SetUp() {
  saved_driver_ = defaultDBDriver;
  dir_ = std::make_unique<testdb::TempDir>("tolvane-models-");
  temp_dir_ = dir_->Path();
  if (IsSQLite()) {
    defaultDBDriver = "sqlite3";
  } else {
    // GTEST_SKIP leaves SetUp here, so main_ and main_target_ stay empty; OpenProjectDBTest checks
    // IsSkipped before opening.
    if (!PostgresRequired()) GTEST_SKIP() << "TOLVANE_TEST_PG is not set";
    SetPostgresSettings(SettingsFromEnv());
    defaultDBDriver = "postgres";
    pg_ = std::make_unique<testdb::PostgresDatabases>();
  }
  main_ = NewDBWrapper(Driver());
  main_target_ = NewTarget();
}

void ProjectDBTest::TearDown() {
  (void)main_.Close();
  pg_.reset();
  ClearPostgresSettings();
  defaultDBDriver = saved_driver_;
  dir_.reset();
}

ProjectDBTest::Target ProjectDBTest::NewTarget() {
  Target t;
  std::string id = RandomUUIDText();
  if (IsSQLite()) {
    t.name = temp_dir_ + "/" + id + ".tvn";
    t.projectID = "";
  } else {
    // The random UUID is replaced by the created database's identifier, whose first eight
    // characters name the project.
    id = pg_->Create();
    t.name = "project " + id.substr(0, 8);
    t.projectID = id;
  }
  return t;
}

void ProjectDBTest::OpenMain(DBWrapper& w) {
  storage::Result<void> err = w.Open(main_target_.name, main_target_.projectID);
  ASSERT_TRUE(err.ok()) << err.error().Message();
  ASSERT_EQ(w.Status, "open");
}

void ProjectDBTest::Exec(std::string_view sql, const storage::Values& args) {
  ASSERT_NE(main_.DB(), nullptr);
  storage::Result<void> err = main_.DB()->Exec(sql, args);
  ASSERT_TRUE(err.ok()) << err.error().Message() << "\n" << sql;
}

std::int64_t ProjectDBTest::Scalar(std::string_view sql, const storage::Values& args) {
  auto v = main_.DB()->QueryScalar(sql, args);
  EXPECT_TRUE(v) << (v ? "" : v.error().Message()) << "\n" << sql;
  // -999 marks a failed query or a non-integer result.
  if (!v) return -999;
  return v->AsInt().value_or(-999);
}

}  // namespace models::testing
