#pragma once
// Internal to src/net: Beast's WebSocket headers, with text read like binary.
//
// Beast checks the UTF-8 of every text message and fails the connection at the first bad byte.
// Our clients may send such text (the message loops mend it themselves), so this header stands
// in for Beast's validator with one that accepts every byte. Close reasons are still checked.
// Every file of the program that includes Beast's WebSocket headers must include this header
// first, so that the program has one definition of the validator.
#ifdef BOOST_BEAST_WEBSOCKET_DETAIL_UTF8_CHECKER_HPP
#error "include net/detail/beast_ws.hpp before any Beast WebSocket header"
#endif
#define BOOST_BEAST_WEBSOCKET_DETAIL_UTF8_CHECKER_HPP

#include <boost/version.hpp>

// Written against the validator of Boost 1.81 (its class utf8_checker and function check_utf8,
// guarded by the include guard above). Another Boost may rename or move them, and Beast's own
// check would then come back silently: review this header against that version's
// boost/beast/websocket/detail/utf8_checker.hpp, then change the number.
static_assert(BOOST_VERSION == 108100, "review net/detail/beast_ws.hpp for this Boost version");

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>

#include <cstddef>
#include <cstdint>

namespace boost::beast::websocket::detail {

class utf8_checker {
 public:
  void reset() {}
  bool finish() { return true; }
  bool write(std::uint8_t const*, std::size_t) { return true; }
  template <class ConstBufferSequence>
  bool write(ConstBufferSequence const&) {
    return true;
  }
};

// Used for close reasons only.
inline bool check_utf8(char const* p, std::size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace boost::beast::websocket::detail

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
