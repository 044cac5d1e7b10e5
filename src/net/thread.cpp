#include "net/thread.hpp"

#include <limits.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace net {

namespace {

// Every thread StartThread made: how many still run their body, and those whose body has
// ended but that nobody has joined yet. Threads are joinable, not detached, so that the
// process can wait until each one is truly gone (thread-local destructors included) before
// static objects are destroyed at exit.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  std::vector<pthread_t> ended;
};

// Never destroyed: a thread's last step touches it after main may have returned.
Registry& Threads() {
  static Registry* registry = new Registry;
  return *registry;
}

void JoinAll(std::vector<pthread_t>& threads) {
  for (pthread_t t : threads) pthread_join(t, nullptr);
  threads.clear();
}

void* ThreadMain(void* arg) {
  auto* body = static_cast<std::function<void()>*>(arg);
  // A body that throws ends its own thread, not the process with every other connection.
  try {
    (*body)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread ended by an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "thread ended by an exception\n");
  }
  delete body;
  // Threads that ended before this one are joined here, so that ended threads (and their
  // stacks) do not pile up while the service runs. Each joins only threads that ended before
  // it took the list, so no two threads ever wait for each other.
  std::vector<pthread_t> earlier;
  {
    Registry& r = Threads();
    std::lock_guard lock(r.mu);
    earlier.swap(r.ended);
    r.ended.push_back(pthread_self());
    --r.running;
    r.cv.notify_all();
  }
  JoinAll(earlier);
  return nullptr;
}

}  // namespace

utils::Result<void> StartThread(std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  const auto min_stack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  if (stack_bytes < min_stack) stack_bytes = min_stack;
  pthread_attr_setstacksize(&attr, stack_bytes);
  auto* arg = new std::function<void()>(std::move(body));
  Registry& r = Threads();
  {
    std::lock_guard lock(r.mu);
    ++r.running;
  }
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, ThreadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    std::lock_guard lock(r.mu);
    --r.running;
    r.cv.notify_all();
    return utils::Error(std::string("thread start failed: ") + std::strerror(rc));
  }
  return utils::Ok();
}

std::size_t RunningThreads() {
  Registry& r = Threads();
  std::lock_guard lock(r.mu);
  return r.running;
}

bool JoinThreads(std::chrono::milliseconds limit) {
  Registry& r = Threads();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(r.mu);
  for (;;) {
    bool all = r.cv.wait_until(lock, deadline, [&] { return r.running == 0; });
    if (!all || r.ended.empty()) return all;
    std::vector<pthread_t> ended;
    ended.swap(r.ended);
    lock.unlock();
    JoinAll(ended);
    lock.lock();
  }
}

}  // namespace net
