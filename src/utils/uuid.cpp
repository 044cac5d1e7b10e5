/*
 * Turns hex digits and canonical UUID text into values, rejecting any other length, separator or
 * character.
 */
#include "utils/uuid.hpp"

#include <cstdint>

namespace utils {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseUUID(std::string_view text, boost::uuids::uuid& out) {
  if (text.size() != 36) return false;
  boost::uuids::uuid u{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make one byte, e.g. "a3" gives 10*16+3 = 163; 32 digits fill all 16 bytes, and
    // out changes only on success.
    u.data[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  out = u;
  return true;
}

}  // namespace utils
