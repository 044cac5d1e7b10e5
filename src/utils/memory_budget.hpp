#pragma once
// One budget of memory for the large work of the whole process (big GraphQL results, imports,
// exports, reports, conversions). Work claims what it grows by; past the budget, new work waits
// its turn for a bounded time and is then refused with an error, so that many large requests at
// once are served one after another instead of taking the process's memory together.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <new>
#include <string>

#include "utils/result.hpp"

namespace utils {

// Thrown where a claim is polled deep inside work that has no error path of its own; a kind of
// std::bad_alloc, so every handler that already survives a failed allocation survives this.
class MemoryRefused : public std::bad_alloc {
 public:
  explicit MemoryRefused(std::string why) : why_(std::move(why)) {}
  const char* what() const noexcept override { return why_.c_str(); }

 private:
  std::string why_;
};

class MemoryBudget {
 public:
  MemoryBudget(std::size_t capacity, std::chrono::milliseconds max_wait);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The process's budget, made on first use: TOLVANE_MEMORY_BUDGET bytes (default half of the
  // machine's memory, or of the control group's limit when that is lower), and work waits at
  // most TOLVANE_MEMORY_WAIT seconds (default 30) for its turn.
  static MemoryBudget& Process();
  // Half of the memory this process may have: physical memory or a control group's limit.
  static std::size_t DefaultCapacity();

  std::size_t Capacity() const { return capacity_; }
  std::chrono::milliseconds MaxWait() const { return max_wait_; }
  std::size_t InUse() const;
  // Claims waiting for their turn now.
  std::size_t Waiting() const;

 private:
  friend class MemoryClaim;
  struct Waiter {
    std::size_t bytes;
    bool holding;
    bool granted = false;
    bool refused = false;
  };

  // Takes `bytes` more for a claim that holds `held` already, waiting for its turn at most the
  // budget's wait. Work that holds memory goes before work that holds none (it can only finish
  // and give back once it has what it needs); when every claim that holds memory waits, the one
  // that came last is refused rather than all of them waiting out their time.
  Result<void> Take(std::size_t bytes, std::size_t held);
  void Give(std::size_t bytes, bool last);
  void Serve();  // under mu_

  const std::size_t capacity_;
  const std::chrono::milliseconds max_wait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t used_ = 0;
  std::size_t holders_ = 0;          // claims that hold any part of the budget
  std::size_t holders_waiting_ = 0;  // ... of them in the queue
  std::list<Waiter*> queue_;         // holders first, each group in arrival order
};

// The part of the budget one piece of work holds, on the thread that does it. The work's size is
// what the allocator counts this thread as holding since the claim began (or more, when the
// caller knows better); the claim takes from the budget only once that passes a free allowance,
// so small requests never wait. What it took is given back when it ends. Claims of one thread
// nest; the innermost is the thread's current claim.
class MemoryClaim {
 public:
  // Growth below this needs no part of the budget.
  static constexpr std::size_t kFreeAllowance = 16u << 20;

  explicit MemoryClaim(MemoryBudget& budget = MemoryBudget::Process());
  ~MemoryClaim();
  MemoryClaim(const MemoryClaim&) = delete;
  MemoryClaim& operator=(const MemoryClaim&) = delete;

  // Holds at least `bytes` in all (work whose size is known before it starts); waits for its
  // turn and gives the refusal when the budget cannot have it.
  Result<void> Reserve(std::size_t bytes);
  // Claims what the work has grown to (at least `at_least` bytes); throws MemoryRefused when the
  // budget cannot have it.
  void Poll(std::size_t at_least = 0);
  // Poll on the calling thread's current claim; nothing when it has none.
  static void PollCurrent(std::size_t at_least = 0);
  // Poll on the calling thread's current claim for work about to hold `more` bytes beyond what it
  // has grown to (a copy it is about to make), so that the budget is asked before the memory is
  // taken; nothing when the thread has no claim.
  static void PollCurrentAhead(std::size_t more);

  std::size_t Held() const { return held_; }
  // What the allocator counts this thread as holding since the claim began (0 without an
  // allocator that counts).
  std::size_t Grown() const;

 private:
  MemoryBudget& budget_;
  std::size_t held_ = 0;
  std::int64_t base_ = 0;
  MemoryClaim* outer_ = nullptr;
};

}  // namespace utils
