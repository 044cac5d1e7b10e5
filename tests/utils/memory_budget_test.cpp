// The process-wide memory budget: large work past it waits its turn, bounded, or is refused with
// an error; work that holds memory goes first; claims that would wait on each other for ever
// are broken up.
#include "utils/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using utils::MemoryBudget;
using utils::MemoryClaim;

constexpr std::size_t kMiB = 1u << 20;

// Waits until `n` claims wait on the budget.
bool WaitForWaiters(const MemoryBudget& budget, std::size_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (budget.Waiting() == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(MemoryBudgetTest, ClaimsTakeWhatTheyReserveAndGiveItBack) {
  MemoryBudget budget(100 * kMiB, 10s);
  {
    MemoryClaim a(budget);
    ASSERT_TRUE(a.Reserve(60 * kMiB).ok());
    EXPECT_EQ(budget.InUse(), 60 * kMiB);
    ASSERT_TRUE(a.Reserve(40 * kMiB).ok());  // already held
    EXPECT_EQ(budget.InUse(), 60 * kMiB);
    MemoryClaim b(budget);
    ASSERT_TRUE(b.Reserve(40 * kMiB).ok());  // exactly the rest
    EXPECT_EQ(budget.InUse(), 100 * kMiB);
  }
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudgetTest, WorkLargerThanTheWholeBudgetIsRefusedAtOnce) {
  MemoryBudget budget(100 * kMiB, 10s);
  MemoryClaim a(budget);
  auto taken = a.Reserve(101 * kMiB);
  ASSERT_FALSE(taken.ok());
  // Refused for its size, not after waiting out its time (that refusal says it waited).
  EXPECT_NE(taken.error().Message().find("more than the service's budget"), std::string::npos);
  EXPECT_EQ(budget.Waiting(), 0u);
  EXPECT_EQ(budget.InUse(), 0u);
  // Polling past the budget throws a kind of std::bad_alloc.
  EXPECT_THROW(a.Poll(200 * kMiB), std::bad_alloc);
  EXPECT_NO_THROW(a.Poll(1 * kMiB));  // within the free allowance
}

TEST(MemoryBudgetTest, WorkPastTheBudgetWaitsItsTurn) {
  MemoryBudget budget(100 * kMiB, 30s);
  auto first = std::make_unique<MemoryClaim>(budget);
  ASSERT_TRUE(first->Reserve(70 * kMiB).ok());
  std::atomic<bool> served{false};
  auto second = std::async(std::launch::async, [&] {
    MemoryClaim c(budget);
    auto r = c.Reserve(50 * kMiB);
    served = true;
    return r.ok();
  });
  ASSERT_TRUE(WaitForWaiters(budget, 1));
  EXPECT_FALSE(served);
  first.reset();  // the first one ends: the second one's turn
  EXPECT_TRUE(second.get());
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudgetTest, AWaitIsBoundedAndEndsInARefusal) {
  MemoryBudget budget(100 * kMiB, 200ms);
  MemoryClaim first(budget);
  ASSERT_TRUE(first.Reserve(70 * kMiB).ok());
  auto second = std::async(std::launch::async, [&] {
    MemoryClaim c(budget);
    return c.Reserve(50 * kMiB);
  });
  auto refused = second.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("busy"), std::string::npos);
  EXPECT_EQ(budget.Waiting(), 0u);
  EXPECT_EQ(budget.InUse(), 70 * kMiB);  // the first one is untouched
}

TEST(MemoryBudgetTest, WorkThatHoldsMemoryGoesBeforeNewWork) {
  MemoryBudget budget(100 * kMiB, 30s);
  auto big = std::make_unique<MemoryClaim>(budget);
  ASSERT_TRUE(big->Reserve(60 * kMiB).ok());
  // Holds 30 and runs on; asks for 30 more once a new claim waits.
  std::promise<void> grow;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    MemoryClaim c(budget);
    EXPECT_TRUE(c.Reserve(30 * kMiB).ok());
    grow.get_future().wait();
    bool ok = c.Reserve(60 * kMiB).ok();
    release.get_future().wait();
    return ok;
  });
  while (budget.InUse() != 90 * kMiB) std::this_thread::sleep_for(1ms);
  std::atomic<bool> fresh_served{false};
  auto fresh = std::async(std::launch::async, [&] {
    MemoryClaim c(budget);
    bool ok = c.Reserve(50 * kMiB).ok();
    fresh_served = true;
    return ok;
  });
  ASSERT_TRUE(WaitForWaiters(budget, 1));
  grow.set_value();
  ASSERT_TRUE(WaitForWaiters(budget, 2));
  big.reset();  // 60 free: the holder's 30 fit, and come first although it asked later
  while (budget.InUse() != 60 * kMiB) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(fresh_served);
  release.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(fresh.get());
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudgetTest, ClaimsThatWouldWaitOnEachOtherAreBrokenUp) {
  MemoryBudget budget(100 * kMiB, 30s);
  std::promise<void> a_holds, b_holds;
  auto a = std::async(std::launch::async, [&] {
    MemoryClaim c(budget);
    EXPECT_TRUE(c.Reserve(50 * kMiB).ok());
    a_holds.set_value();
    b_holds.get_future().wait();
    return c.Reserve(80 * kMiB).ok();
  });
  auto b = std::async(std::launch::async, [&] {
    MemoryClaim c(budget);
    a_holds.get_future().wait();
    EXPECT_TRUE(c.Reserve(40 * kMiB).ok());
    b_holds.set_value();
    // Waits until the other one waits too: then one of them must give way at once.
    while (budget.Waiting() == 0) std::this_thread::sleep_for(1ms);
    return c.Reserve(70 * kMiB).ok();
  });
  // The last to ask gave way and the first was then served. Had both waited out their time
  // instead, the first to ask would have given up first and the last been served.
  EXPECT_TRUE(a.get());
  EXPECT_FALSE(b.get());
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudgetTest, PollClaimsWhatTheWorkGrewTo) {
  MemoryBudget budget(100 * kMiB, 10s);
  MemoryClaim c(budget);
  c.Poll(10 * kMiB);  // within the free allowance: no part of the budget
  EXPECT_EQ(budget.InUse(), 0u);
  c.Poll(40 * kMiB);
  EXPECT_GE(c.Held(), 40 * kMiB);
  EXPECT_EQ(budget.InUse(), c.Held());
  // The thread's current claim is the innermost one.
  {
    MemoryClaim inner(budget);
    MemoryClaim::PollCurrent(20 * kMiB);
    EXPECT_GE(inner.Held(), 20 * kMiB);
  }
  MemoryClaim::PollCurrent(95 * kMiB);
  EXPECT_GE(c.Held(), 95 * kMiB);
  EXPECT_LE(c.Held(), 100 * kMiB);
}

}  // namespace
