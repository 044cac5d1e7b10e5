#include "storage/sqlite_file.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

namespace storage::detail {

bool FileTurn::Lock(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_++;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (serving_ != ticket) {
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && serving_ != ticket) {
      given_up_.insert(ticket);  // skipped when its turn comes
      return false;
    }
  }
  return true;
}

void FileTurn::Unlock() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
    while (given_up_.erase(serving_) > 0) ++serving_;
  }
  changed_.notify_all();
}

std::optional<std::chrono::microseconds> BusyPause(int tries, std::chrono::microseconds waited,
                                                   std::chrono::milliseconds limit) {
  using std::chrono::microseconds;
  if (waited >= limit) return std::nullopt;
  microseconds pause = tries < 20 ? microseconds(100) : tries < 70 ? microseconds(1000) : microseconds(5000);
  return std::min(pause, std::chrono::duration_cast<microseconds>(limit) - waited);
}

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
