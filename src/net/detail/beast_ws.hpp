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
#include <string_view>

#include "json/utf8.hpp"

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
inline bool check_utf8(char const* p, std::size_t n) { return json::IsValidUtf8(std::string_view(p, n)); }

}  // namespace boost::beast::websocket::detail

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
