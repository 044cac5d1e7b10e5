#pragma once
// A fresh folder for a SQLite project file, with the GraphQL types and the SQLite driver set up
// the way a local-mode connection has them; each test gets its own folder, named after it.
// SQLiteConnectionTest adds the GraphQL server of a local connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data_server/graphql_server.hpp"
#include "models/config.hpp"
#include "models/db_wrapper.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"

namespace data_server::testing {

class SQLiteProjectTest : public ::testing::Test {
 protected:
  // `tag` tells the folders of one suite from those of another.
  explicit SQLiteProjectTest(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    models::types::InitGraphQLTypes();
    models::InitDBWrapperType();
    models::defaultDBDriver = std::string(models::kDriverSQLite);
    dir_ = std::filesystem::temp_directory_path() /
           ("tolvane-" + tag_ + "-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "p.tvn").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  std::string file_;  // the project file the test works on

 private:
  std::string tag_;
};

// The server of a local connection, with nothing open yet, beside the project file.
class SQLiteConnectionTest : public SQLiteProjectTest {
 protected:
  using SQLiteProjectTest::SQLiteProjectTest;

  void SetUp() override {
    SQLiteProjectTest::SetUp();
    server_ = NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  }
  void TearDown() override {
    server_->Close(nullptr);
    server_.reset();
    SQLiteProjectTest::TearDown();
  }

  // Makes the project file (with its schema) and runs the statements on it, with no connection
  // involved.
  template <class Statements>
  void WriteProject(const Statements& statements) {
    models::DBWrapper db = models::NewDBWrapper("sqlite3");
    ASSERT_TRUE(db.Open(file_, "").ok());
    for (const auto& sql : statements) {
      utils::Result<void> done = db.DB()->Exec(sql);
      ASSERT_TRUE(done.ok()) << done.error().Message() << "\n" << sql;
    }
    ASSERT_TRUE(db.Close().ok());
  }

  // Opens the project file on the connection, which must succeed.
  void OpenProject() {
    auto r = server_->ExecuteQuery("mutation { dbOpen(name: \"" + file_ + "\", uuid: \"\") { status } }");
    ASSERT_EQ(r.json, R"({"data":{"dbOpen":{"status":"open"}}})");
  }

  std::unique_ptr<GraphqlServer> server_;
};

}  // namespace data_server::testing
