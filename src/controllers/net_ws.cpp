#include "controllers/net_ws.hpp"

namespace controllers {

utils::Result<void> NetWS::SendText(std::string_view text) {
  if (!conn_) return utils::Error("ws connection is nil, not sending message", utils::Error::Code::kConnection);
  // Bounded by the connection's write time-out: a peer that does not read fails the write.
  return conn_->WriteText(text);
}

void NetWS::CloseSocket() {
  if (conn_) conn_->Close();
}

}  // namespace controllers
