#include "project_db.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <filesystem>

namespace models::testing {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSQLite ? "SQLite" : "Postgres";
}

PostgresSettings SettingsFromEnv() {
  PostgresSettings s;
  s.host = Env("PGHOST");
  s.port = Env("PGPORT");
  s.user = Env("PGUSER");
  s.password = Env("PGPASSWORD");
  s.sslmode = Env("PGSSLMODE");
  if (s.host.empty()) s.host = "127.0.0.1";
  if (s.port.empty()) s.port = "5432";
  if (s.user.empty()) s.user = "postgres";
  if (s.sslmode.empty()) s.sslmode = "disable";
  return s;
}

bool PostgresRequired() { return Env("TOLVANE_TEST_PG") == "1"; }

std::string RandomUUIDText() {
  static thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

void ProjectDBTest::SetUp() {
  saved_driver_ = defaultDBDriver;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-models-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  temp_dir_ = tmpl;
  if (IsSQLite()) {
    defaultDBDriver = "sqlite3";
  } else {
    if (!PostgresRequired()) GTEST_SKIP() << "TOLVANE_TEST_PG is not set";
    PostgresSettings s = SettingsFromEnv();
    SetPostgresSettings(s);
    defaultDBDriver = "postgres";
    auto admin = storage::OpenPostgres(BuildConnectionString(s, "postgres", false), 1);
    ASSERT_TRUE(admin) << "PostgreSQL unreachable: " << admin.error().Message();
    admin_ = *admin;
  }
  main_ = NewDBWrapper(Driver());
  main_target_ = NewTarget();
}

void ProjectDBTest::TearDown() {
  (void)main_.Close();
  if (admin_) {
    for (const std::string& name : created_) {
      (void)admin_->Exec("DROP DATABASE IF EXISTS " + storage::QuoteIdent(name) + " WITH (FORCE)");
    }
    (void)admin_->Close();
  }
  ClearPostgresSettings();
  defaultDBDriver = saved_driver_;
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::permissions(temp_dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(temp_dir_, ec);
  }
}

ProjectDBTest::Target ProjectDBTest::NewTarget() {
  Target t;
  std::string id = RandomUUIDText();
  if (IsSQLite()) {
    t.name = temp_dir_ + "/" + id + ".tvn";
    t.projectID = "";
  } else {
    EXPECT_FALSE(admin_->Exec("CREATE DATABASE " + storage::QuoteIdent(id)));
    created_.push_back(id);
    t.name = "project " + id.substr(0, 8);
    t.projectID = id;
  }
  return t;
}

void ProjectDBTest::OpenMain(DBWrapper& w) {
  storage::Status err = w.Open(main_target_.name, main_target_.projectID);
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(w.Status, "open");
}

void ProjectDBTest::Exec(std::string_view sql, const storage::Values& args) {
  ASSERT_NE(main_.DB(), nullptr);
  storage::Status err = main_.DB()->Exec(sql, args);
  ASSERT_FALSE(err) << err->Message() << "\n" << sql;
}

std::int64_t ProjectDBTest::Scalar(std::string_view sql, const storage::Values& args) {
  auto v = main_.DB()->QueryScalar(sql, args);
  EXPECT_TRUE(v) << (v ? "" : v.error().Message()) << "\n" << sql;
  if (!v) return -999;
  return v->AsInt().value_or(-999);
}

}  // namespace models::testing
