#pragma once
// Threads for blocking work: an elastic pool for HTTP handlers and detached threads with a
// chosen stack size for long-lived per-connection loops.
#include <cstddef>
#include <functional>
#include <string>

#include "utils/result.hpp"

namespace net {

// Runs `task` on a pooled worker thread. Workers are created when none is idle and end
// after a while without work, so a handler that blocks never holds up another request.
void RunOnWorker(std::function<void()> task);

// Starts a detached thread with the given stack size (rounded up to the system minimum).
// A small stack keeps many idle connections cheap.
utils::Result<void> StartThread(std::function<void()> body, std::size_t stack_bytes = 256 * 1024);

}  // namespace net
