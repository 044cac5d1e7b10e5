#pragma once
// The wake-up signal of one session: its watcher waits on it; a newer connection of the same
// user offers true. It keeps one pending value, so an offer made before the watcher starts
// waiting is still received.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace session {

class Signal {
 public:
  // Never waits. The value is kept until received; a later offer replaces a pending one.
  // False when the signal is closed (the value is dropped).
  bool Offer(bool value);
  // After the close, a pending value is still received once; then every receive gives false.
  void Close();
  bool Closed() const;
  // Waits for a value: the pending one, else false once closed.
  bool Receive();
  // As Receive, but gives nullopt when nothing came within the timeout.
  std::optional<bool> ReceiveFor(std::chrono::milliseconds timeout);
  // Receives without a waiting thread: `watcher` runs once, with the pending value (at once, on
  // this thread, when one is already there), or with the next value offered or false at the
  // close, on the thread that offers or closes. It runs outside the signal's lock and must not
  // block: whoever offers may hold locks of its own.
  void Watch(std::function<void(bool)> watcher);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> pending_;
  std::function<void(bool)> watcher_;
  bool closed_ = false;
};

}  // namespace session
