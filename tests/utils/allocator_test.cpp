// The huge-page heap, on jemalloc as the service runs it (this binary links the service's
// allocator; under sanitizers it does not, and these tests are skipped).
#include "utils/allocator.hpp"

#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#pragma weak mallctl

namespace {

unsigned ThreadArena() {
  unsigned arena = 0;
  std::size_t len = sizeof(arena);
  EXPECT_EQ(mallctl("thread.arena", &arena, &len, nullptr, 0), 0);
  return arena;
}

unsigned ArenaOf(const void* p) {
  unsigned arena = 0;
  std::size_t len = sizeof(arena);
  EXPECT_EQ(mallctl("arenas.lookup", &arena, &len, &p, sizeof(p)), 0);
  return arena;
}

// The VmFlags line of the mapping that holds `p`, from /proc/self/smaps.
std::string VmFlagsOf(const void* p) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      inside = from <= addr && addr < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

bool MarkedForHugePages(const void* p) { return VmFlagsOf(p).find(" hg") != std::string::npos; }

class HugePageScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mallctl == nullptr) GTEST_SKIP() << "not linked with jemalloc";
  }
};

TEST_F(HugePageScopeTest, BindsTheThreadAndRestoresItWhenTheOutermostScopeEnds) {
  const unsigned before = ThreadArena();
  unsigned huge = 0;
  {
    utils::HugePageScope outer;
    huge = ThreadArena();
    EXPECT_NE(huge, before);
    {
      utils::HugePageScope inner;
      EXPECT_EQ(ThreadArena(), huge);
    }
    EXPECT_EQ(ThreadArena(), huge) << "an inner scope gave the thread back too early";
  }
  EXPECT_EQ(ThreadArena(), before);

  // Every thread shares the one huge-page heap.
  unsigned other = 0;
  std::thread([&] {
    utils::HugePageScope scope;
    other = ThreadArena();
  }).join();
  EXPECT_EQ(other, huge);
}

TEST_F(HugePageScopeTest, OnlyWhatIsAllocatedInTheScopeIsOnHugePages) {
  constexpr std::size_t kBig = 16 << 20;
  std::unique_ptr<char[]> inside;
  {
    utils::HugePageScope scope;
    inside.reset(new char[kBig]);
  }
  std::unique_ptr<char[]> outside(new char[kBig]);
  std::unique_ptr<int> small_outside(new int(1));

  EXPECT_TRUE(MarkedForHugePages(inside.get())) << VmFlagsOf(inside.get());
  EXPECT_FALSE(MarkedForHugePages(outside.get())) << VmFlagsOf(outside.get());
  EXPECT_FALSE(MarkedForHugePages(small_outside.get())) << VmFlagsOf(small_outside.get());
  EXPECT_NE(ArenaOf(inside.get()), ArenaOf(outside.get()));

  // Freed by another thread, outside any scope, and the heap goes on serving.
  char* raw = inside.release();
  std::thread([raw] { delete[] raw; }).join();
  utils::HugePageScope again;
  std::unique_ptr<char[]> next(new char[kBig]);
  EXPECT_TRUE(MarkedForHugePages(next.get()));
  utils::ReleaseFreedMemory();
}

}  // namespace
