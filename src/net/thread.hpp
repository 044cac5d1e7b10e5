#pragma once
// Threads with a chosen stack size, for the server's workers and the long-lived per-connection
// loops. Every thread made here can be waited for, so that the process ends only after the last
// one is gone.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "utils/result.hpp"

namespace net {

// Starts a thread with the given stack size (rounded up to the system minimum). A small stack
// keeps many idle connections cheap. Nobody needs to join it: JoinThreads waits for it.
utils::Result<void> StartThread(std::function<void()> body, std::size_t stack_bytes = 256 * 1024);

// Threads of StartThread (workers included) whose body still runs.
std::size_t RunningThreads();

// Waits until every thread of StartThread has ended and is joined, thread-local objects
// destroyed, at most `limit`: false when some still run then. Whatever those threads block on
// must be woken first (the server's Stop closes its connections and lets its idle workers end).
// Never call it from such a thread.
bool JoinThreads(std::chrono::milliseconds limit);

}  // namespace net
