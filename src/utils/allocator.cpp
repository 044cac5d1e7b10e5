#include "utils/allocator.hpp"

#include <malloc.h>

#include <cstddef>

// jemalloc's control interface, present only when the program is linked with it.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace utils {

void ReleaseFreedMemory() {
  if (mallctl != nullptr) {
    // "arena.4096.purge": every arena (MALLCTL_ARENAS_ALL).
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

}  // namespace utils
