// Threads of StartThread can be waited for: JoinThreads returns once every
// one of them is gone, thread-local objects included, and says so when some cannot end.
#include "net/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

std::atomic<int> destroyed{0};

struct CountsDestruction {
  ~CountsDestruction() { ++destroyed; }
};

TEST(ThreadTest, JoinThreadsWaitsForBlockedThreads) {
  destroyed = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  constexpr int kBlocked = 8;
  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_TRUE(net::StartThread([&] {
                thread_local CountsDestruction local;
                (void)local;
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return open; });
              }).ok());
  }
  // Blocked threads cannot end: the join gives up and says so.
  EXPECT_FALSE(net::JoinThreads(200ms));
  EXPECT_GE(net::RunningThreads(), static_cast<std::size_t>(kBlocked));

  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(net::JoinThreads(30s));
  EXPECT_EQ(net::RunningThreads(), 0u);
  // Joined, not merely counted: each thread's thread-local objects are gone too.
  EXPECT_EQ(destroyed.load(), kBlocked);
}

TEST(ThreadTest, AThrowingBodyEndsOnlyItsOwnThread) {
  ASSERT_TRUE(net::StartThread([] { throw std::runtime_error("boom"); }).ok());
  std::atomic<bool> other{false};
  ASSERT_TRUE(net::StartThread([&] { other = true; }).ok());
  ASSERT_TRUE(net::JoinThreads(30s));
  EXPECT_TRUE(other.load());
}

}  // namespace
