/*
 * One value slot, a closed flag and at most one callback, all under mu_. Offer hands the value to
 * a registered callback or else stores it and wakes blocked receivers; Close does the same with
 * false. Callbacks always run after mu_ is released.
 */
#include "session/signal.hpp"

namespace session {

bool Signal::Offer(bool value) {
  std::function<void(bool)> watcher;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // A registered watcher takes the value instead of pending_, and blocked receivers are not
    // woken for it.
    if (watcher_) {
      watcher = std::move(watcher_);
      watcher_ = nullptr;
    } else {
      // A second offer before anyone receives overwrites the first.
      pending_ = value;
    }
  }
  if (watcher) {
    watcher(value);
  } else {
    cv_.notify_all();
  }
  return true;
}

void Signal::Close() {
  std::function<void(bool)> watcher;
  {
    std::lock_guard lock(mu_);
    // pending_ is kept, so receivers still get a value offered before the close.
    closed_ = true;
    watcher = std::move(watcher_);
    watcher_ = nullptr;
  }
  if (watcher) watcher(false);
  cv_.notify_all();
}

void Signal::Watch(std::function<void(bool)> watcher) {
  std::optional<bool> now;
  {
    std::lock_guard lock(mu_);
    // A pending value wins over the closed state; a second Watch before any value replaces the
    // first callback, which then never runs.
    if (pending_) {
      now = *pending_;
      pending_.reset();
    } else if (closed_) {
      now = false;
    } else {
      watcher_ = std::move(watcher);
      return;
    }
  }
  watcher(*now);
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
  // With a predicate, wait_for is false only when nothing arrived by the timeout, so spurious
  // wakeups are absorbed.
  if (!cv_.wait_for(lock, timeout, [this] { return pending_.has_value() || closed_; })) return std::nullopt;
  if (pending_) {
    bool v = *pending_;
    pending_.reset();
    return v;
  }
  return false;
}

}  // namespace session
