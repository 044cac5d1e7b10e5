#include "session/signal.hpp"

namespace session {

bool Signal::Offer(bool value) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    pending_ = value;
  }
  cv_.notify_all();
  return true;
}

void Signal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Signal::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return pending_.has_value() || closed_; });
  if (pending_) {
    bool v = *pending_;
    pending_.reset();
    return v;
  }
  return false;
}

std::optional<bool> Signal::ReceiveFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return pending_.has_value() || closed_; })) return std::nullopt;
  if (pending_) {
    bool v = *pending_;
    pending_.reset();
    return v;
  }
  return false;
}

}  // namespace session
