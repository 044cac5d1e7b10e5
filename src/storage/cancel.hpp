#pragma once
// Stopping the statements of a request nobody waits for any more: while a CancelScope lives on
// a thread, the statements that thread runs stop with an error once its flag becomes true (a
// client that hung up must not leave a core busy with its statement for minutes).
#include <atomic>

namespace storage {

class CancelScope {
 public:
  // flag null: nothing is watched (an enclosing scope's flag stays in force). `writes`: the
  // PostgreSQL statements of a transaction stop too, not only reads (work whose transaction is
  // thrown away whole when it stops, such as filling a new project's database).
  explicit CancelScope(const std::atomic<bool>* flag, bool writes = false);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* saved_;
  bool saved_writes_;
};

// True when the calling thread's request has been given up, or everything has (CancelAll).
bool Cancelled();
// True when the calling thread's scope lets its writes stop as well.
bool WritesStop();

// The service is stopping: from now on every statement stops as if its request had been given
// up, whichever thread runs it.
void CancelAll();

}  // namespace storage
