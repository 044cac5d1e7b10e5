/*
 * A thread-local pointer to the current request's flag and a thread-local writes bit, plus one
 * process-wide flag. Each CancelScope saves the previous pair and its destructor restores it, so
 * scopes on one thread must end in reverse order.
 */
#include "storage/cancel.hpp"

namespace storage {

namespace {
thread_local const std::atomic<bool>* current = nullptr;
std::atomic<bool> all{false};
thread_local bool writes_stop = false;
}  // namespace

CancelScope::CancelScope(const std::atomic<bool>* flag, bool writes) : saved_(current), saved_writes_(writes_stop) {
  if (flag) {
    current = flag;
    writes_stop = writes;
  }
}

CancelScope::~CancelScope() {
  current = saved_;
  writes_stop = saved_writes_;
}

// The writes bit counts only while some flag is in force.
bool WritesStop() { return writes_stop && current != nullptr; }

bool Cancelled() {
  if (all.load(std::memory_order_relaxed)) return true;
  const std::atomic<bool>* f = current;
  return f && f->load(std::memory_order_relaxed);
}

void CancelAll() { all.store(true); }

}  // namespace storage
