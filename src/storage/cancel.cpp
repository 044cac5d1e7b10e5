#include "storage/cancel.hpp"

namespace storage {

namespace {
thread_local const std::atomic<bool>* current = nullptr;
std::atomic<bool> all{false};
}  // namespace

CancelScope::CancelScope(const std::atomic<bool>* flag) : saved_(current) {
  if (flag) current = flag;
}

CancelScope::~CancelScope() { current = saved_; }

bool Cancelled() {
  if (all.load(std::memory_order_relaxed)) return true;
  const std::atomic<bool>* f = current;
  return f && f->load(std::memory_order_relaxed);
}

void CancelAll() { all.store(true); }

}  // namespace storage
