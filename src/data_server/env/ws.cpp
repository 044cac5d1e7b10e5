#include "data_server/env/ws.hpp"

#include <exception>
#include <utility>

#include "data_server/print.hpp"
#include "json/writer.hpp"

namespace data_server::env {

WS::WS(std::shared_ptr<net::WebSocket> conn, std::shared_ptr<std::mutex> mux, Logger logger)
    : conn_(std::move(conn)), mux_(mux ? std::move(mux) : std::make_shared<std::mutex>()), logger_(std::move(logger)) {}

std::shared_ptr<WS> NewWS(std::shared_ptr<net::WebSocket> conn, std::shared_ptr<std::mutex> mux, Logger logger) {
  return std::make_shared<WS>(std::move(conn), std::move(mux), std::move(logger));
}

std::string WS::Send(std::string text) {
  if (!conn_) return "ws connection is nil, not sending message";
  text.push_back('\n');
  return conn_->WriteText(text);
}

std::string WS::WriteJSON(const utils::WSMessage& msg) {
  std::lock_guard lock(*mux_);
  try {
    if (logger_) {
      std::string payload;
      json::Writer w(payload);
      msg.Data.WriteJSON(w);
      logger_("RESPONSE " + msg.ID + " " + std::to_string(msg.Status) + " " + payload);
    }
    return Send(msg.Encode());
  } catch (const std::exception&) {
    PrintLine("RECOVERED FROM CRASH");
    return {};
  }
}

std::string WS::WriteJSON(const boost::json::value& value) {
  std::lock_guard lock(*mux_);
  try {
    if (logger_) logger_("RESPONSE INVALID RESPONSE");
    return Send(json::Serialize(value));
  } catch (const std::exception&) {
    PrintLine("RECOVERED FROM CRASH");
    return {};
  }
}

void WS::Close() {
  if (logger_) logger_("CLOSING CONNECTION");
  std::lock_guard lock(*mux_);
  if (conn_) conn_->Close();
}

}  // namespace data_server::env
