#include "storage/cancel.hpp"

namespace storage {

namespace {
thread_local const std::atomic<bool>* current = nullptr;
}  // namespace

CancelScope::CancelScope(const std::atomic<bool>* flag) : saved_(current) {
  if (flag) current = flag;
}

CancelScope::~CancelScope() { current = saved_; }

bool Cancelled() {
  const std::atomic<bool>* f = current;
  return f && f->load(std::memory_order_relaxed);
}

}  // namespace storage
