#include "controllers/stop_signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "net/thread.hpp"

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
  std::thread thread;

  void Watch(const std::function<void()>& stop) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "signal watch: %s\n", std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;  // the watch ends
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      int expected = 0;
      taken.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo));
      stop();
      return;
    }
  }
};

StopSignalWatch::StopSignalWatch(std::function<void()> stop) : impl_(new Impl) {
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

int StopSignalTaken() { return taken.load(); }

void JoinServingThreads(int status) {
  if (net::JoinThreads(std::chrono::seconds(10))) return;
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
