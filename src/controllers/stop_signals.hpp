#pragma once
// SIGTERM and SIGINT end the service by the same ordered path as any other end of serving: the
// server stops, every connection thread and worker is joined, and only then does the process
// end. A signal handler could do none of that safely, so the signals are held from the start
// of the process and taken by one watching thread while the server runs.
#include <functional>

namespace controllers {

// Holds SIGTERM and SIGINT in the calling thread and so in every thread started after it.
// Call first thing in main, before any thread exists; a signal that arrives before a watcher
// runs stays pending and is taken by the next watcher.
void HoldStopSignals();

// Watches for a held SIGTERM or SIGINT on a thread of its own and calls `stop` once when one
// comes (on that thread). Destruction ends the watch and joins the thread.
class StopSignalWatch {
 public:
  explicit StopSignalWatch(std::function<void()> stop);
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

// The signal that a watch took, 0 when none did.
int StopSignalTaken();

// After the server's Stop: joins every connection thread and worker (net::JoinThreads). A
// thread still running after a grace of ten seconds waits on something nobody can wake; the
// process then ends at once without destroying anything under it: by the signal that stopped
// it, or with `status`.
void JoinServingThreads(int status);

// Ends the process by `sig` with its default action, as if it had never been held: whoever
// started the service sees the same end as from a service without a watch.
[[noreturn]] void EndBySignal(int sig);

}  // namespace controllers
