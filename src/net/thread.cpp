#include <cstdio>
#include "net/thread.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits.h>
#include <mutex>
#include <thread>

namespace net {

namespace {

class WorkerPool {
 public:
  void Run(std::function<void()> task) {
    bool spawn = false;
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      if (idle_ >= tasks_.size()) {
        cv_.notify_one();
      } else {
        spawn = true;
      }
    }
    if (spawn) {
      // Handler threads get a full-size stack: handlers run database and GraphQL work.
      if (!StartThread([this] { Loop(); }, 8 * 1024 * 1024).ok()) {
        // No new thread: the task waits for a busy worker to come free.
        std::lock_guard lock(mu_);
        cv_.notify_one();
      }
    }
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      bool got = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // drop captured state outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
};

// Never destroyed: detached workers may still run while the process exits.
WorkerPool& Pool() {
  static WorkerPool* pool = new WorkerPool;
  return *pool;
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
  return nullptr;
}

}  // namespace

void RunOnWorker(std::function<void()> task) { Pool().Run(std::move(task)); }

utils::Result<void> StartThread(std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  const auto min_stack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  if (stack_bytes < min_stack) stack_bytes = min_stack;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(body));
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, ThreadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return utils::Error(std::string("thread start failed: ") + std::strerror(rc));
  }
  return utils::Ok();
}

}  // namespace net
