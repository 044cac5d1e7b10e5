#include "utils/allocator.hpp"

#include <malloc.h>

namespace utils {

void TuneAllocator() {
  mallopt(M_TOP_PAD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Large blocks from mmap are returned at every free: serve them from the heap instead.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

}  // namespace utils
