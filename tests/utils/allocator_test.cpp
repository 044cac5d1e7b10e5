#include "utils/allocator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(TunablesWithHugePages, AddsTheTunableOnceAndKeepsOthers) {
  struct Case {
    const char* current;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.check=0", "glibc.malloc.check=0:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=1", std::nullopt},
      // A choice of whoever started the process wins, also a refusal.
      {"glibc.malloc.tcache_count=0:glibc.malloc.hugetlb=0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current ? c.current : "(unset)");
    EXPECT_EQ(utils::TunablesWithHugePages(c.current), c.expected);
  }
}

}  // namespace
