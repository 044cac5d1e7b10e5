#pragma once
// Internal to src/net: the stream options of the WebSocket sessions and the texts of their
// failures.
#include <cstddef>
#include <string>
#include <utility>

#include "net/detail/beast_ws.hpp"
#include "utils/result.hpp"

namespace net::detail {

inline constexpr const char* kTimeout = "i/o timeout";
inline constexpr const char* kClosedConn = "use of closed network connection";

// Every failure of a connection's calls carries this code; the text tells which it was.
inline utils::Error Failed(std::string why) { return utils::Error(std::move(why), utils::Error::Code::kConnection); }

inline std::string CloseText(const boost::beast::websocket::close_reason& cr) {
  std::string out = "websocket: close " + std::to_string(cr.code);
  if (!cr.reason.empty()) out += ": " + std::string(cr.reason.data(), cr.reason.size());
  return out;
}

// Our own deadlines and pings replace Beast's; frames go out whole. A message past
// `max_message` (0: no limit) is refused from its frame header before its payload is read:
// Beast closes the connection with 1009 and allocates nothing, and the buffer's own bound keeps
// any single allocation of a read within the limit too.
template <class Stream, class Buffer>
void ConfigureStream(Stream& ws, Buffer& rbuf, std::size_t max_message) {
  boost::beast::websocket::stream_base::timeout t{};
  t.handshake_timeout = boost::beast::websocket::stream_base::none();
  t.idle_timeout = boost::beast::websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(max_message);
  if (max_message > 0) rbuf.max_size(max_message);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(1024);
}

}  // namespace net::detail
