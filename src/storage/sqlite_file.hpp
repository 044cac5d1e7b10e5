#pragma once
// Internal to the SQLite connection: what the handles of one project file in this process share,
// and the guard of the reads that go through a memory map of a file.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace storage::detail {

// The writers' turn of one file in this process. Writers take the file one after the other
// here, in the order in which they came, each woken as soon as the one before it is done, where
// they would otherwise meet at the file's lock and poll for it with growing sleeps (SQLite's busy
// handler), the lock lying idle between the polls and the latecomers often overtaking those that
// wait longest. Reads are not held here: they share the file with a writer until its commit, and
// the busy timeout still serves against the commits and against other programs.
class FileTurn {
 public:
  // Waits at most `limit` for the turn; false when it did not come (the place in the line is
  // given up).
  bool Lock(std::chrono::milliseconds limit);
  void Unlock();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t next_ = 0;     // the ticket the next writer draws
  std::uint64_t serving_ = 0;  // the ticket whose turn it is
  std::set<std::uint64_t> given_up_;
};

// How long a handle pauses before it looks again at a file whose lock another handle holds, after
// `tries` looks and `waited` in all: none once the wait has reached `limit`. The locks met are
// mostly those of other handles of this process, held for well under a millisecond (a read
// ending, a commit's last steps), so the first looks come often; the pauses then grow, so that a
// lock held long by another program costs few wake-ups. SQLite's own handler sleeps 1, 2, 5, 10
// ... 100 ms, and 16 writers of one file spent most of their time asleep beside an idle lock.
std::optional<std::chrono::microseconds> BusyPause(int tries, std::chrono::microseconds waited,
                                                   std::chrono::milliseconds limit);

// The turns of the file with this device and inode, shared by all its handles in this process.
std::shared_ptr<FileTurn> FileTurnOf(dev_t device, ino_t inode);

// Makes a read through a memory map beyond the end of its file (another program truncated the
// file) see zeros instead of ending the process with SIGBUS: the engine then finds a damaged or
// empty file and answers with an error. Installed once per process; idempotent.
void GuardMappedReads();

}  // namespace storage::detail
