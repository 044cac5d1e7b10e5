#include "utils/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace {

TEST(RandStringBytesRmndr, LengthAndAlphabet) {
  EXPECT_EQ(utils::RandStringBytesRmndr(0), "");
  EXPECT_EQ(utils::RandStringBytesRmndr(-5), "");
  for (int n : {1, 16, 61, 62, 63, 64, 65, 1000}) {
    const std::string s = utils::RandStringBytesRmndr(n);
    ASSERT_EQ(s.size(), static_cast<std::size_t>(n));
    for (char c : s) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      EXPECT_TRUE(ok) << "character " << static_cast<int>(c);
    }
  }
}

TEST(RandStringBytesRmndr, CallsInQuickSuccessionDiffer) {
  // Back-to-back calls must not repeat a ticket (a clock-seeded generator would).
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(utils::RandStringBytesRmndr(16));
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(RandStringBytesRmndr, EveryCharacterIsEquallyLikely) {
  // 62 * 4000 draws: each count is 4000 +- 63 (one standard deviation). The bounds sit at
  // about 8 deviations, while a byte-modulo bias would give the first 8 characters 25% more.
  std::array<int, 256> counts{};
  const std::string s = utils::RandStringBytesRmndr(62 * 4000);
  for (unsigned char c : s) ++counts[c];
  for (char c : utils::kTicketAlphabet) {
    EXPECT_GT(counts[static_cast<unsigned char>(c)], 3500) << c;
    EXPECT_LT(counts[static_cast<unsigned char>(c)], 4500) << c;
  }
}

}  // namespace
