#include "json/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct Case {
  std::string text;
  bool valid;
  std::string cleaned;  // with "+" for each run of bad bytes
};

// Boundaries of every sequence length, and each way a sequence can be wrong.
const Case kCases[] = {
    {"", true, ""},
    {std::string("a\0b", 3), true, std::string("a\0b", 3)},
    {"\x7f", true, "\x7f"},
    {"\xc2\x80", true, "\xc2\x80"},                              // U+0080
    {"\xdf\xbf", true, "\xdf\xbf"},                              // U+07FF
    {"\xe0\xa0\x80", true, "\xe0\xa0\x80"},                      // U+0800
    {"\xed\x9f\xbf", true, "\xed\x9f\xbf"},                      // U+D7FF
    {"\xee\x80\x80", true, "\xee\x80\x80"},                      // U+E000
    {"\xef\xbf\xbf", true, "\xef\xbf\xbf"},                      // U+FFFF
    {"\xf0\x90\x80\x80", true, "\xf0\x90\x80\x80"},              // U+10000
    {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},              // U+10FFFF
    {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 twelve bytes", true,
     "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 twelve bytes"},
    // overlong forms
    {"\xc0\xaf", false, "+"},
    {"\xc1\xbf", false, "+"},
    {"\xe0\x9f\xbf", false, "+"},
    {"\xf0\x8f\xbf\xbf", false, "+"},
    // surrogates
    {"\xed\xa0\x80", false, "+"},
    {"\xed\xbf\xbf", false, "+"},
    // above U+10FFFF
    {"\xf4\x90\x80\x80", false, "+"},
    {"\xf5\x80\x80\x80", false, "+"},
    {"\xff", false, "+"},
    // cut short, also at the end of a long ASCII run
    {"\xc3", false, "+"},
    {"\xe2\x82", false, "+"},
    {"\xf0\x9f\x98", false, "+"},
    {"0123456789abcdef\xf0\x9f\x98", false, "0123456789abcdef+"},
    {"\xe2\x82z", false, "+z"},
    // stray continuation bytes, runs and their neighbours
    {"\x80", false, "+"},
    {"a\xbf\xbf" "b", false, "a+b"},
    {"a\xff\xfe\xfd" "b", false, "a+b"},
    {"\xff" "a\xff", false, "+a+"},
    {"\xc3\xa9\xff\xc3\xa9", false, "\xc3\xa9+\xc3\xa9"},
    {"abcdefgh\x80ijklmnop", false, "abcdefgh+ijklmnop"},
};

TEST(Utf8, ValidityAndCleaning) {
  for (const Case& c : kCases) {
    EXPECT_EQ(json::IsValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(json::ReplaceInvalidUtf8(c.text, "+"), c.cleaned) << testing::PrintToString(c.text);
  }
}

// Each single code point, encoded by hand, is one sequence of the right length.
TEST(Utf8, EveryCodePointHasItsLength) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    unsigned char b[4];
    std::size_t n;
    if (cp < 0x80) {
      b[0] = static_cast<unsigned char>(cp), n = 1;
    } else if (cp < 0x800) {
      b[0] = static_cast<unsigned char>(0xC0 | (cp >> 6)), b[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F)), n = 2;
    } else if (cp < 0x10000) {
      b[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      b[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      b[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F)), n = 3;
    } else {
      b[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      b[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      b[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F)), n = 4;
    }
    ASSERT_EQ(json::Utf8SequenceLength(b, n), n) << std::hex << cp;
    if (n > 1) {
      ASSERT_EQ(json::Utf8SequenceLength(b, n - 1), 0u) << std::hex << cp;  // cut short
    }
  }
}

}  // namespace
