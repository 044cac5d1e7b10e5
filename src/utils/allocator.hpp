#pragma once

namespace utils {

// Hands heap pages that are free back to the system at once, whichever allocator the program
// runs on (jemalloc in the service, glibc's or a sanitizer's in tests). For after a large
// request or conversion: the allocator keeps freed memory for reuse, and an idle connection or
// service should not hold the size of the last large message.
void ReleaseFreedMemory();

// Lets the heap hand back, on every arena, the freed pages whose time to be kept for reuse has
// passed. jemalloc does this only when an arena is used again (it runs no thread of its own
// here), so after a burst of connections the arenas that then went quiet kept hundreds of
// megabytes for good. For a periodic tick; cheap when nothing is due.
void DecayFreedMemory();

// While one is alive, what the calling thread allocates comes from a heap of its own that asks
// the kernel for transparent huge pages. For work that fills tens of megabytes at once (a whole
// project read, written or turned into JSON): on virtual machines each fresh 4 KiB page costs a
// trap, and faulting such work in 2 MiB at a time halves its time. The rest of the process stays
// on ordinary pages, so that a thousand idle connections do not each round their memory up to a
// huge page. Memory allocated in the scope may be freed anywhere, by any thread. Scopes nest.
// Without jemalloc (tests under sanitizers) it does nothing.
class HugePageScope {
 public:
  HugePageScope();
  ~HugePageScope();
  HugePageScope(const HugePageScope&) = delete;
  HugePageScope& operator=(const HugePageScope&) = delete;

 private:
  unsigned previous_ = 0;
  bool bound_ = false;
};

}  // namespace utils
