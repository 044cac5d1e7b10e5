#pragma once
// The writer of a connection over the network's WebSocket: data_server's writer interface,
// implemented by the transport. Every frame is queued on the session, so no writer ever waits
// on the socket: party broadcasts from other sessions' threads go through here too.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "data_server/env/ws.hpp"
#include "net/ws_session.hpp"
#include "utils/result.hpp"
#include "utils/ws_message.hpp"

namespace controllers {

class NetWS final : public data_server::env::WS {
 public:
  // A null `conn` makes a writer whose every write fails.
  explicit NetWS(std::shared_ptr<net::WsSession> conn, std::shared_ptr<std::mutex> mux = nullptr,
                 data_server::env::Logger logger = nullptr)
      : WS(std::move(mux), std::move(logger)), conn_(std::move(conn)) {}

  const std::shared_ptr<net::WsSession>& Conn() const { return conn_; }

 protected:
  utils::Result<void> SendText(std::string_view text) override;
  utils::Result<void> SendOwned(std::string text) override;
  utils::Result<void> SendClose(uint16_t code, std::string reason) override;
  void CloseSocket() override;

 private:
  std::shared_ptr<net::WsSession> conn_;
};

// The GraphQL text a decoded frame carries. Without one (the frame did not decode, or its
// json_data is not a text) it gives nothing and says why in `why`.
std::optional<std::string_view> RequestText(const utils::WSDecoded& decoded, std::string& why);

}  // namespace controllers
