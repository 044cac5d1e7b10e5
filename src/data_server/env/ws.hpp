#pragma once
// The serialised writer of one WebSocket connection: the connection's own replies and every
// message other threads push to it go out through here, one whole frame at a time.
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/websocket.hpp"
#include "utils/ws_message.hpp"

namespace data_server::env {

// A line sink of the connection's own log (cloud sessions); null for none.
using Logger = std::function<void(std::string_view line)>;

class WS {
 public:
  WS(std::shared_ptr<net::WebSocket> conn, std::shared_ptr<std::mutex> mux, Logger logger);

  // Encodes the frame as compact JSON plus one line end and sends it as one text frame. Gives
  // the error text, empty on success. A failure thrown while writing is caught, reported as
  // "RECOVERED FROM CRASH" on standard output, and counts as success.
  std::string WriteJSON(const utils::WSMessage& msg);
  // The same for any other value (logged as an invalid response).
  std::string WriteJSON(const boost::json::value& value);

  // Closes the network connection without a close frame. Idempotent.
  void Close();

  // The underlying connection (null for a writer without one).
  const std::shared_ptr<net::WebSocket>& Conn() const { return conn_; }

 private:
  std::string Send(std::string text);

  std::shared_ptr<net::WebSocket> conn_;
  std::shared_ptr<std::mutex> mux_;
  Logger logger_;
};

std::shared_ptr<WS> NewWS(std::shared_ptr<net::WebSocket> conn, std::shared_ptr<std::mutex> mux,
                          Logger logger = nullptr);

}  // namespace data_server::env
