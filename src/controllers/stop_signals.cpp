#include "controllers/stop_signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "net/thread.hpp"
#include "storage/cancel.hpp"
#include "utils/env.hpp"

namespace controllers {

namespace {

std::atomic<int> taken{0};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void HoldStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct StopSignalWatch::Impl {
  int signal_fd = -1;
  int wake_fd = -1;
  std::chrono::seconds grace{0};
  std::thread thread;
  // Runs `stop`: the watch itself stays free to take a second signal and to keep the grace.
  std::mutex mu;
  std::thread stopper;  // guarded by mu
  bool ending = false;  // guarded by mu: the watch is being destroyed

  void Watch(const std::function<void()>& stop) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
      int wait = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
      }
      int ready = poll(fds, 2, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "signal watch: %s\n", std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;  // the watch ends
      if (ready == 0) {
        std::fprintf(stderr, "the service did not end within %lld seconds of the signal; ending without waiting\n",
                     static_cast<long long>(grace.count()));
        EndBySignal(taken.load());
      }
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      const int sig = static_cast<int>(info.ssi_signo);
      if (deadline) {
        std::fprintf(stderr, "a second signal: ending without waiting\n");
        EndBySignal(sig);
      }
      int expected = 0;
      taken.compare_exchange_strong(expected, sig);
      deadline = std::chrono::steady_clock::now() + grace;
      std::fprintf(stderr, "stopping on SIG%s: what runs has %lld seconds to end (TOLVANE_STOP_GRACE); a second signal ends the process at once\n",
                   sigabbrev_np(sig), static_cast<long long>(grace.count()));
      // What runs is asked to stop where it can (the statements look at it every few hundred
      // steps), so that the ordered end rarely needs the grace.
      storage::CancelAll();
      std::lock_guard lock(mu);
      // Once its owner is past serving, there is nothing left to stop.
      if (!ending) stopper = std::thread(stop);
    }
  }
};

StopSignalWatch::StopSignalWatch(std::function<void()> stop, std::chrono::seconds grace) : impl_(new Impl) {
  impl_->grace = grace;
  sigset_t set = StopSet();
  impl_->signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC);
  if (impl_->signal_fd < 0 || impl_->wake_fd < 0) {
    // Without a watch the signals stay held: let them end the process as they always did.
    std::fprintf(stderr, "signal watch: %s\n", std::strerror(errno));
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  impl_->thread = std::thread([impl = impl_, stop = std::move(stop)] { impl->Watch(stop); });
}

StopSignalWatch::~StopSignalWatch() {
  std::thread stopper;
  {
    std::lock_guard lock(impl_->mu);
    impl_->ending = true;
    stopper.swap(impl_->stopper);
  }
  // Joined while the watch still keeps the grace and takes a second signal.
  if (stopper.joinable()) stopper.join();
  if (impl_->thread.joinable()) {
    std::uint64_t one = 1;
    if (write(impl_->wake_fd, &one, sizeof one) < 0) {
      // An eventfd counter this small cannot overflow; nothing else can fail here.
    }
    impl_->thread.join();
  }
  if (impl_->signal_fd >= 0) close(impl_->signal_fd);
  if (impl_->wake_fd >= 0) close(impl_->wake_fd);
  delete impl_;
}

std::chrono::seconds StopGrace() {
  // A year is as good as for ever, and keeps the deadlines made from it far from overflowing.
  return std::chrono::seconds(std::min<std::uint64_t>(utils::NumberSetting("TOLVANE_STOP_GRACE", 10), 366 * 86400));
}

int StopSignalTaken() { return taken.load(); }

void JoinServingThreads(int status) {
  if (net::JoinThreads(StopGrace())) return;
  std::fprintf(stderr, "%zu threads did not end; exiting without them\n", net::RunningThreads());
  std::fflush(nullptr);
  if (int sig = StopSignalTaken()) EndBySignal(sig);
  std::_Exit(status);
}

void EndBySignal(int sig) {
  std::fflush(nullptr);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // Only reached when the default action does not end the process (never for these signals).
  std::_Exit(128 + sig);
}

}  // namespace controllers
