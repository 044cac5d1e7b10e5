#pragma once
// Threads for blocking work: an elastic pool for HTTP handlers and threads with a chosen stack
// size for long-lived per-connection loops. Every thread made here can be waited for, so that
// the process ends only after the last one is gone.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "utils/result.hpp"

namespace net {

// Runs `task` on a pooled worker thread. Workers are created when none is idle and end
// after a while without work, so a handler that blocks never holds up another request.
void RunOnWorker(std::function<void()> task);

// Starts a thread with the given stack size (rounded up to the system minimum). A small stack
// keeps many idle connections cheap. Nobody needs to join it: JoinThreads waits for it.
utils::Result<void> StartThread(std::function<void()> body, std::size_t stack_bytes = 256 * 1024);

// Threads of StartThread (workers included) whose body still runs.
std::size_t RunningThreads();

// Wakes idle workers so that they end (from then on a worker ends as soon as the queue is
// empty), then waits until every thread of StartThread has ended and is joined, thread-local
// objects destroyed, at most `limit`: false when some still run then. Whatever those threads block
// on must be woken first (for connection loops: the server's Stop closes their connections).
// Never call it from such a thread.
bool JoinThreads(std::chrono::milliseconds limit);

}  // namespace net
