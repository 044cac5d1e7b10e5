#include "utils/memory_budget.hpp"

#include <jemalloc/jemalloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "utils/env.hpp"
#include "utils/log.hpp"

// jemalloc's control interface is present only when the program is linked with it (the service
// and the benchmarks); tests under sanitizers run on the sanitizer's allocator.
#pragma weak mallctl

namespace utils {

namespace {

// The first number in a control group's limit file; 0 when there is none (or "max").
std::uint64_t LimitIn(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// This thread's running totals of bytes allocated and freed, kept by jemalloc; null without it.
struct ThreadCounters {
  const std::uint64_t* allocated = nullptr;
  const std::uint64_t* deallocated = nullptr;
  ThreadCounters() {
    if (mallctl == nullptr) return;
    std::uint64_t* a = nullptr;
    std::uint64_t* d = nullptr;
    std::size_t len = sizeof(a);
    if (mallctl("thread.allocatedp", &a, &len, nullptr, 0) != 0) return;
    len = sizeof(d);
    if (mallctl("thread.deallocatedp", &d, &len, nullptr, 0) != 0) return;
    allocated = a;
    deallocated = d;
  }
  std::int64_t Net() const {
    if (allocated == nullptr) return 0;
    return static_cast<std::int64_t>(*allocated - *deallocated);
  }
};

const ThreadCounters& Counters() {
  thread_local const ThreadCounters counters;
  return counters;
}

thread_local MemoryClaim* current_claim = nullptr;

std::string MiB(std::size_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

}  // namespace

MemoryBudget::MemoryBudget(std::size_t capacity, std::chrono::milliseconds max_wait)
    : capacity_(capacity), max_wait_(max_wait) {}

std::size_t MemoryBudget::DefaultCapacity() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t total = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                                              : std::uint64_t{4} << 30;
  for (const char* limit : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    std::uint64_t v = LimitIn(limit);
    if (v > 0 && v < total) total = v;
  }
  return static_cast<std::size_t>(std::max<std::uint64_t>(total / 2, std::uint64_t{64} << 20));
}

MemoryBudget& MemoryBudget::Process() {
  static MemoryBudget* budget = [] {
    const std::uint64_t capacity = NumberSetting("TOLVANE_MEMORY_BUDGET", DefaultCapacity());
    const std::uint64_t wait = NumberSetting("TOLVANE_MEMORY_WAIT", 30);
    return new MemoryBudget(static_cast<std::size_t>(capacity), std::chrono::seconds(wait));
  }();
  return *budget;
}

std::size_t MemoryBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t MemoryBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void MemoryBudget::Serve() {
  bool changed = false;
  while (!queue_.empty() && used_ + queue_.front()->bytes <= capacity_) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    used_ += w->bytes;
    w->granted = true;
    if (w->holding) {
      --holders_waiting_;
    } else {
      ++holders_;
    }
    changed = true;
  }
  // Every claim that holds memory waits for more, and none can be served: nothing would be
  // given back before their time ran out. The one that came last gives way.
  if (!queue_.empty() && holders_ > 0 && holders_waiting_ == holders_) {
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
      if (!(*it)->holding) continue;
      (*it)->refused = true;
      --holders_waiting_;
      queue_.erase(std::next(it).base());
      changed = true;
      break;
    }
  }
  if (changed) cv_.notify_all();
}

Result<void> MemoryBudget::Take(std::size_t bytes, std::size_t held) {
  if (bytes == 0) return Ok();
  if (bytes > capacity_ || held > capacity_ - bytes) {
    return Error("this request needs " + MiB(held + bytes) + " of memory, more than the service's budget of " +
                     MiB(capacity_),
                 Error::Code::kDenied);
  }
  std::unique_lock lock(mu_);
  const bool holding = held > 0;
  Waiter me{bytes, holding};
  if (holding) {
    // After the other holders, before the claims that hold nothing yet.
    auto it = std::find_if(queue_.begin(), queue_.end(), [](const Waiter* w) { return !w->holding; });
    queue_.insert(it, &me);
    ++holders_waiting_;
  } else {
    queue_.push_back(&me);
  }
  Serve();
  const auto deadline = std::chrono::steady_clock::now() + max_wait_;
  cv_.wait_until(lock, deadline, [&] { return me.granted || me.refused; });
  if (me.granted) return Ok();
  if (!me.refused) {
    queue_.remove(&me);
    if (holding) --holders_waiting_;
    Serve();  // whoever was behind may fit now, or be the one to give way
  }
  return Error("the service is busy with other large requests (" + MiB(capacity_) +
                   " of memory in use); this one waited its turn and gave up: try again later",
               Error::Code::kDenied);
}

void MemoryBudget::Give(std::size_t bytes, bool last) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  used_ -= bytes;
  if (last) --holders_;
  Serve();
  cv_.notify_all();
}

MemoryClaim::MemoryClaim(MemoryBudget& budget) : budget_(budget), base_(Counters().Net()), outer_(current_claim) {
  current_claim = this;
}

MemoryClaim::~MemoryClaim() {
  current_claim = outer_;
  budget_.Give(held_, true);
}

std::size_t MemoryClaim::Grown() const {
  const std::int64_t grown = Counters().Net() - base_;
  return grown > 0 ? static_cast<std::size_t>(grown) : 0;
}

Result<void> MemoryClaim::Reserve(std::size_t bytes) {
  if (bytes <= held_) return Ok();
  if (auto taken = budget_.Take(bytes - held_, held_); !taken.ok()) return taken;
  held_ = bytes;
  return Ok();
}

void MemoryClaim::Poll(std::size_t at_least) {
  const std::size_t need = std::max(Grown(), at_least);
  if (need <= held_) return;
  if (held_ == 0 && need < kFreeAllowance) return;
  // A step ahead, so that growing work comes back to the budget a few times, not at every poll.
  const std::size_t step = std::max<std::size_t>(8u << 20, need / 8);
  std::size_t want = need + step;
  if (want > budget_.Capacity() && need <= budget_.Capacity()) want = budget_.Capacity();
  if (auto taken = Reserve(want); !taken.ok()) throw MemoryRefused(taken.error().Message());
}

void MemoryClaim::PollCurrent(std::size_t at_least) {
  if (current_claim != nullptr) current_claim->Poll(at_least);
}

void MemoryClaim::PollCurrentAhead(std::size_t more) {
  if (current_claim != nullptr) current_claim->Poll(current_claim->Grown() + more);
}

}  // namespace utils
