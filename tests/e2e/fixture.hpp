#pragma once
// One running local service per test suite, with a seeded project file "seeded.tvn" in its
// working directory. Suite derives from SeededService<Suite> so each suite gets its own.
#include <gtest/gtest.h>

#include "seed.hpp"
#include "service.hpp"

namespace e2e {

template <class Suite>
class SeededService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    SeedProject(dir_->File("seeded.tvn"));
    service_ = Service::Local(dir_->Path()).release();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete dir_;
    service_ = nullptr;
    dir_ = nullptr;
  }

  static inline TempDir* dir_ = nullptr;
  static inline Service* service_ = nullptr;
};

}  // namespace e2e
