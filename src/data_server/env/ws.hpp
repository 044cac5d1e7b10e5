#pragma once
// The serialised writer of one WebSocket connection: the connection's own replies and every
// message other threads push to it go out through here, one whole frame at a time. What it
// needs of the socket itself (sending a frame, closing) is the small interface below, which
// the transport implements.
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/result.hpp"
#include "utils/ws_message.hpp"

namespace data_server::env {

// A line sink of the connection's own log (cloud sessions); null for none.
using Logger = std::function<void(std::string_view line)>;

class WS {
 public:
  // `mux` serialises this writer with others that share it (a fresh one when null).
  explicit WS(std::shared_ptr<std::mutex> mux = nullptr, Logger logger = nullptr);
  virtual ~WS() = default;
  WS(const WS&) = delete;
  WS& operator=(const WS&) = delete;

  // Encodes the frame as compact JSON plus one line end and sends it as one text frame. A
  // failure thrown while writing is caught, reported as "RECOVERED FROM CRASH" on standard
  // output, and counts as success.
  utils::Result<void> WriteJSON(const utils::WSMessage& msg);
  // The same, taking the message: its encoded "json_data" goes into the frame without a copy.
  utils::Result<void> WriteJSON(utils::WSMessage&& msg);
  // The same for any other value (logged as an invalid response).
  utils::Result<void> WriteJSON(const boost::json::value& value);

  // Closes the network connection without a close frame. Idempotent.
  void Close();

  // Sends a close control frame with the code and reason behind the frames already sent, for
  // a connection that must end from outside its own loop. Never waits on the socket; outside
  // the writer's lock, as control frames may go between data frames.
  utils::Result<void> WriteClose(uint16_t code, std::string_view reason);

 protected:
  // Sends one whole text frame; gives up with an error once the peer has not taken it within
  // the connection's write time-out, so a client that stops reading cannot block its writers.
  virtual utils::Result<void> SendText(std::string_view text) = 0;
  // The same with a text the writer may keep: a transport that queues frames takes it without
  // a copy. Never waits on the socket when the transport queues.
  virtual utils::Result<void> SendOwned(std::string text) { return SendText(text); }
  // Sends a close frame; transports without one refuse.
  virtual utils::Result<void> SendClose(uint16_t code, std::string reason);
  // Closes the socket without a close frame; called under the writer's lock. Idempotent.
  virtual void CloseSocket() = 0;

 private:
  utils::Result<void> Send(std::string text);

  std::shared_ptr<std::mutex> mux_;
  Logger logger_;
};

}  // namespace data_server::env
