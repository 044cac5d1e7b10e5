#pragma once

namespace utils {

// Hands heap pages that are free back to the system at once, whichever allocator the program
// runs on (jemalloc in the service, glibc's or a sanitizer's in tests). For after a large
// request or conversion: the allocator keeps freed memory for reuse, and an idle connection or
// service should not hold the size of the last large message.
void ReleaseFreedMemory();

}  // namespace utils
