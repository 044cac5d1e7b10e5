#pragma once
// Internal to the SQLite connection: what the handles of one project file in this process share,
// and the guard of the reads that go through a memory map of a file.
#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace storage::detail {

// The turns of the handles of one file in this process. Writers take the file one after the
// other here, woken as soon as the one before them is done, where they would otherwise meet at
// the file's lock and poll for it with growing sleeps (SQLite's busy handler), the lock lying idle
// between the polls. A commit also waits here for the statements that read the file at the
// moment and holds off new ones, which the file's lock would make sleep in the same way. The
// busy timeout still serves against other programs that use the file.
class FileTurn {
 public:
  FileTurn();
  ~FileTurn();
  FileTurn(const FileTurn&) = delete;
  FileTurn& operator=(const FileTurn&) = delete;

  // Each waits at most `limit`; false when the turn did not come.
  bool LockWriter(std::chrono::milliseconds limit) { return writer_.try_lock_for(limit); }
  void UnlockWriter() { writer_.unlock(); }
  bool LockRead(std::chrono::milliseconds limit);
  bool LockCommit(std::chrono::milliseconds limit);
  void UnlockGate();

 private:
  std::timed_mutex writer_;
  // Readers share it, a commit holds it alone; a waiting commit goes before new readers.
  pthread_rwlock_t gate_;
};

// The turns of the file with this device and inode, shared by all its handles in this process.
std::shared_ptr<FileTurn> FileTurnOf(dev_t device, ino_t inode);

// Makes a read through a memory map beyond the end of its file (another program truncated the
// file) see zeros instead of ending the process with SIGBUS: the engine then finds a damaged or
// empty file and answers with an error. Installed once per process; idempotent.
void GuardMappedReads();

}  // namespace storage::detail
