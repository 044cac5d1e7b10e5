#include "utils/allocator.hpp"

#include <jemalloc/jemalloc.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cstddef>

// jemalloc's control interface is present only when the program is linked with it (the service
// and the benchmarks); tests under sanitizers run on the sanitizer's allocator.
#pragma weak mallctl

namespace utils {

void ReleaseFreedMemory() {
  if (mallctl != nullptr) {
    // "arena.4096.purge": every arena (MALLCTL_ARENAS_ALL).
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

void DecayFreedMemory() {
  // "arena.4096.decay": every arena (MALLCTL_ARENAS_ALL).
  if (mallctl != nullptr) mallctl("arena.4096.decay", nullptr, nullptr, nullptr, 0);
}

namespace {

// jemalloc's own extent hooks, wrapped so that every region the huge-page arena maps is marked
// for huge pages (the kernel gives them only to regions that ask: "madvise" mode).
extent_hooks_t* default_hooks = nullptr;
extent_hooks_t huge_hooks;

void* AllocHuge(extent_hooks_t*, void* new_addr, std::size_t size, std::size_t alignment, bool* zero, bool* commit,
                unsigned arena_ind) {
  void* p = default_hooks->alloc(default_hooks, new_addr, size, alignment, zero, commit, arena_ind);
  if (p != nullptr) madvise(p, size, MADV_HUGEPAGE);
  return p;
}

// The arena's index, made on first use; 0 when there is no jemalloc or it refused.
unsigned HugeArena() {
  static const unsigned arena = [] {
    if (mallctl == nullptr) return 0u;
    std::size_t len = sizeof(default_hooks);
    if (mallctl("arena.0.extent_hooks", &default_hooks, &len, nullptr, 0) != 0 || default_hooks == nullptr) return 0u;
    huge_hooks = *default_hooks;
    huge_hooks.alloc = AllocHuge;
    extent_hooks_t* hooks = &huge_hooks;
    unsigned index = 0;
    len = sizeof(index);
    if (mallctl("arenas.create", &index, &len, &hooks, sizeof(hooks)) != 0) return 0u;
    return index;
  }();
  return arena;
}

}  // namespace

HugePageScope::HugePageScope() {
  unsigned arena = HugeArena();
  if (arena == 0) return;
  std::size_t len = sizeof(previous_);
  bound_ = mallctl("thread.arena", &previous_, &len, &arena, sizeof(arena)) == 0;
}

HugePageScope::~HugePageScope() {
  if (bound_) mallctl("thread.arena", nullptr, nullptr, &previous_, sizeof(previous_));
}

}  // namespace utils
