#pragma once
// SIGTERM and SIGINT end the service by the same ordered path as any other end of serving: the
// server stops, every connection thread and worker is joined, and only then does the process
// end. A signal handler could do none of that safely, so the signals are held from the start
// of the process and taken by one watching thread while the server runs.
//
// The ordered path waits for what runs; what runs may not end (a statement a project file makes
// endless, a question to an account service that does not answer). So the end is bounded: a
// grace period after the first signal, or a second signal, ends the process where it stands.
// Every project file stays whole then: the engine's journal undoes at the next open what was
// not committed, and nothing of it was acknowledged to a client.
#include <chrono>
#include <functional>

namespace controllers {

// Holds SIGTERM and SIGINT in the calling thread and so in every thread started after it.
// Call first thing in main, before any thread exists; a signal that arrives before a watcher
// runs stays pending and is taken by the next watcher.
void HoldStopSignals();

// TOLVANE_STOP_GRACE (seconds, default 10): how long the ordered end may take.
std::chrono::seconds StopGrace();

// Watches for a held SIGTERM or SIGINT on a thread of its own. At the first one it calls `stop`
// once, on a thread of its own, and goes on watching: a second signal, or the grace running
// out before the watch is destroyed, ends the process at once (EndBySignal). Destruction waits
// for `stop` to return (still under the grace), then ends the watch and joins its threads:
// keep the watch alive until everything the ordered end waits for has been joined.
class StopSignalWatch {
 public:
  StopSignalWatch(std::function<void()> stop, std::chrono::seconds grace);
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
// thread still running after the grace period waits on something nobody can wake; the process
// then ends at once without destroying anything under it: by the signal that stopped it, or
// with `status`.
void JoinServingThreads(int status);

// Ends the process by `sig` with its default action, as if it had never been held: whoever
// started the service sees the same end as from a service without a watch.
[[noreturn]] void EndBySignal(int sig);

}  // namespace controllers
