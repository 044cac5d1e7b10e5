/*
 * Forwards each NetWS write to the held WebSocket session. Without a session, text sends and close
 * frames fail with a connection error, while closing the socket does nothing. RequestText picks a
 * decoded frame's text, or fills `why` with the reason there is none.
 */
#include "controllers/net_ws.hpp"

namespace controllers {

namespace {

utils::Error NoConnection() {
  return utils::Error("ws connection is nil, not sending message", utils::Error::Code::kConnection);
}

}  // namespace

utils::Result<void> NetWS::SendText(std::string_view text) { return SendOwned(std::string(text)); }

utils::Result<void> NetWS::SendOwned(std::string text) {
  if (!conn_) return NoConnection();
  // Queued, never waited for: a peer that does not read is dropped by its queue's bound.
  return conn_->Send(std::move(text));
}

utils::Result<void> NetWS::SendClose(uint16_t code, std::string reason) {
  if (!conn_) return NoConnection();
  return conn_->SendClose(code, std::move(reason));
}

void NetWS::CloseSocket() {
  if (conn_) conn_->Close();
}

std::optional<std::string_view> RequestText(const utils::WSDecoded& decoded, std::string& why) {
  std::optional<std::string_view> request;
  if (decoded.ok) request = decoded.msg.Data.Text();
  if (!decoded.ok || !request) {
    // A frame that decoded but carries no text gets a fixed reason, while a failed decode passes
    // on the decoder's own error.
    why = decoded.ok ? std::string("json_data is not a text") : decoded.error;
    return std::nullopt;
  }
  return request;
}

}  // namespace controllers
