// Connection loops and workers are joinable threads that the service joins before it exits.
// A test binary has no such exit path: join them once every test is over, so that the last
// threads to end are not reported as leaked by ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>

#include "net/thread.hpp"

namespace {

class JoinThreadsAtExit : public testing::Environment {
 public:
  void TearDown() override { EXPECT_TRUE(net::JoinThreads(std::chrono::seconds(30))) << "threads still running"; }
};

[[maybe_unused]] testing::Environment* const kJoin = testing::AddGlobalTestEnvironment(new JoinThreadsAtExit);

}  // namespace
