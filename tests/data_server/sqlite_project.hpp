#pragma once
// A fresh folder for a SQLite project file, with the GraphQL types and the SQLite driver set up
// the way a local-mode connection has them; each test gets its own folder, named after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "models/config.hpp"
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

}  // namespace data_server::testing
