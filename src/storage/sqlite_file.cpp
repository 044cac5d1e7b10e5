#include "storage/sqlite_file.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <utility>

namespace storage::detail {

namespace {

timespec Deadline(std::chrono::milliseconds limit) {
  // The timed read-write lock waits count on the real-time clock.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long long ns = static_cast<long long>(now.tv_nsec) + (limit.count() % 1000) * 1000000LL;
  now.tv_sec += static_cast<time_t>(limit.count() / 1000 + ns / 1000000000LL);
  now.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return now;
}

}  // namespace

FileTurn::FileTurn() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // A commit must not wait for a stream of readers that keep overlapping each other.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&gate_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

FileTurn::~FileTurn() { pthread_rwlock_destroy(&gate_); }

bool FileTurn::LockRead(std::chrono::milliseconds limit) {
  timespec until = Deadline(limit);
  return pthread_rwlock_timedrdlock(&gate_, &until) == 0;
}

bool FileTurn::LockCommit(std::chrono::milliseconds limit) {
  timespec until = Deadline(limit);
  return pthread_rwlock_timedwrlock(&gate_, &until) == 0;
}

void FileTurn::UnlockGate() { pthread_rwlock_unlock(&gate_); }

std::shared_ptr<FileTurn> FileTurnOf(dev_t device, ino_t inode) {
  static std::mutex mu;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<FileTurn>> files;
  std::lock_guard lock(mu);
  // Entries of files no handle has open any more go as new ones come.
  for (auto it = files.begin(); it != files.end();) {
    it = it->second.expired() ? files.erase(it) : std::next(it);
  }
  std::weak_ptr<FileTurn>& slot = files[{device, inode}];
  std::shared_ptr<FileTurn> turn = slot.lock();
  if (!turn) {
    turn = std::make_shared<FileTurn>();
    slot = turn;
  }
  return turn;
}

namespace {

struct sigaction previous_bus {};
std::uintptr_t page_size = 4096;

void OnBusError(int, siginfo_t* info, void*) {
  // Only a read past the end of a mapped file (BUS_ADRERR); the page in question becomes a page
  // of zeros and the read is done again. Anything else goes to the handler there was before.
  if (info->si_code == BUS_ADRERR && info->si_addr != nullptr) {
    auto page = reinterpret_cast<std::uintptr_t>(info->si_addr) & ~(page_size - 1);
    void* zeros = mmap(reinterpret_cast<void*>(page), page_size, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) return;
  }
  sigaction(SIGBUS, &previous_bus, nullptr);  // the fault comes again, now to that handler
}

}  // namespace

void GuardMappedReads() {
  static std::once_flag once;
  std::call_once(once, [] {
    long size = sysconf(_SC_PAGESIZE);
    if (size > 0) page_size = static_cast<std::uintptr_t>(size);
    struct sigaction sa {};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &previous_bus);
  });
}

}  // namespace storage::detail
