#pragma once
// The one UTF-8 check of the program (RFC 3629): overlong forms, surrogates (U+D800..U+DFFF),
// values above U+10FFFF, stray continuation bytes and sequences cut short are all invalid.
// Header-only because the JSON writer calls it for every non-ASCII byte it escapes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace json {

// Length (1 to 4) of the valid UTF-8 sequence that starts at p, of which avail > 0 bytes may
// be read, or 0 when the bytes there are not one.
[[gnu::always_inline]] inline std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Index of the first byte from i on that is not ASCII; eight bytes are tested at once.
inline std::size_t SkipAscii(const unsigned char* p, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & kHigh) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

inline bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while ((i = SkipAscii(p, i, n)) < n) {
    const std::size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The text with each maximal run of bytes that are not valid UTF-8 replaced by `mark`.
inline std::string ReplaceInvalidUtf8(std::string_view text, std::string_view mark) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  bool in_run = false;
  while (i < n) {
    const std::size_t plain = SkipAscii(p, i, n);
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      in_run = false;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      if (!in_run) out.append(mark);
      in_run = true;
      ++i;
    } else {
      out.append(text.data() + i, len);
      in_run = false;
      i += len;
    }
  }
  return out;
}

}  // namespace json
