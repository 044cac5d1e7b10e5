/*
 * Each WriteJSON overload takes the shared mutex, logs the response when a logger is set, and
 * hands the encoded text to Send, which appends a line end and passes it to the transport's
 * SendOwned. An exception thrown while logging or encoding ends up as a printed line and a success
 * result. Close logs first, then closes the socket under the lock. WriteClose takes no lock and
 * defers to SendClose, which refuses here unless a transport overrides it.
 */
#include "data_server/env/ws.hpp"

#include <exception>
#include <utility>

#include "data_server/print.hpp"
#include "json/writer.hpp"

namespace data_server::env {

namespace {

// Writes one line of the form "RESPONSE <id> <status> <payload>", with the message data serialised
// as JSON; without a logger it returns before serialising anything.
void LogResponse(const Logger& logger, const utils::WSMessage& msg) {
  if (!logger) return;
  std::string payload;
  json::Writer w(payload);
  msg.Data.WriteJSON(w);
  logger("RESPONSE " + msg.ID + " " + std::to_string(msg.Status) + " " + payload);
}

}  // namespace

// A null mutex is replaced by a private one, so every later lock has a mutex to lock.
WS::WS(std::shared_ptr<std::mutex> mux, Logger logger)
    : mux_(mux ? std::move(mux) : std::make_shared<std::mutex>()), logger_(std::move(logger)) {}

utils::Result<void> WS::Send(std::string text) {
  // The line end is added after logging, so the logged payload never carries it.
  text.push_back('\n');
  return SendOwned(std::move(text));
}

utils::Result<void> WS::SendClose(uint16_t, std::string) {
  return utils::Error("this connection sends no close frames", utils::Error::Code::kConnection);
}

utils::Result<void> WS::WriteClose(uint16_t code, std::string_view reason) {
  return SendClose(code, std::string(reason));
}

utils::Result<void> WS::WriteJSON(const utils::WSMessage& msg) {
  // Logging and sending under the same lock keeps the log lines in the order the frames go out.
  std::lock_guard lock(*mux_);
  try {
    LogResponse(logger_, msg);
    return Send(msg.Encode());
  } catch (const std::exception&) {
    PrintLine("RECOVERED FROM CRASH");
    return utils::Ok();
  }
}

utils::Result<void> WS::WriteJSON(utils::WSMessage&& msg) {
  std::lock_guard lock(*mux_);
  try {
    LogResponse(logger_, msg);
    // Room for the line end that Send adds.
    return Send(std::move(msg).Take(1));
  } catch (const std::exception&) {
    PrintLine("RECOVERED FROM CRASH");
    return utils::Ok();
  }
}

utils::Result<void> WS::WriteJSON(const boost::json::value& value) {
  std::lock_guard lock(*mux_);
  try {
    if (logger_) logger_("RESPONSE INVALID RESPONSE");
    return Send(json::Serialize(value));
  } catch (const std::exception&) {
    PrintLine("RECOVERED FROM CRASH");
    return utils::Ok();
  }
}

void WS::Close() {
  // The line is logged before the lock is taken, so it can appear ahead of responses that are
  // still being sent.
  if (logger_) logger_("CLOSING CONNECTION");
  std::lock_guard lock(*mux_);
  CloseSocket();
}

}  // namespace data_server::env
