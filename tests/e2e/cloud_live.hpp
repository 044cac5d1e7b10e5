#pragma once
// A client of the cloud live interface for tests and benchmarks: a ticket bought with a signed
// token over HTTPS, then the WebSocket on /v1/tolvane, each frame carrying the token.
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame.hpp"
#include "net/client/client.hpp"
#include "token.hpp"
#include "utils/result.hpp"

namespace e2e {

// A frame of the live interface with its token.
inline std::string AuthFrame(std::string_view id, std::string_view token, std::string_view request) {
  return Frame(id, request, token);
}

// A random user UUID in text form.
inline std::string NewUser() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// The dbOpen of a cloud project, asking for its status and the right.
inline std::string OpenRequest(const std::string& project) {
  return "mutation { dbOpen(name: \"p\", uuid: \"" + project + "\") { status access } }";
}

inline std::string UserToken(std::string_view user) {
  return MakeToken("HS256", R"({"sub":")" + std::string(user) + R"("})");
}

// The reply of GET /v1/tolvane/ticket for the user's token, parsed; null when none came.
inline boost::json::value AskTicket(uint16_t port, const net::ClientOptions& tls, std::string_view user) {
  net::HttpClient http("127.0.0.1", port, tls);
  net::Headers h;
  h.Add("Authorization", "Bearer " + UserToken(user));
  net::HttpReply r;
  if (!http.Do("GET", "/v1/tolvane/ticket", h, {}, r).ok() || r.status != 200) return nullptr;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value(nullptr) : v;
}

class CloudClient {
 public:
  CloudClient(uint16_t port, net::ClientOptions tls, std::string user)
      : port_(port), tls_(tls), ws_(tls), user_(std::move(user)), token_(UserToken(user_)) {}

  // A ticket, then the WebSocket with it; `refusal` gets the HTTP answer of a refused upgrade.
  utils::Result<void> Connect(net::HttpReply* refusal = nullptr) {
    boost::json::value t = AskTicket(port_, tls_, user_);
    if (!t.is_object() || !t.as_object().contains("ticket")) return utils::Error("no ticket granted");
    ticket_ = std::string(t.at("ticket").as_string());
    return ConnectWith(ticket_, refusal);
  }
  utils::Result<void> ConnectWith(const std::string& ticket, net::HttpReply* refusal = nullptr) {
    return ws_.Connect("127.0.0.1", port_, "/v1/tolvane?ticket=" + ticket, {}, refusal);
  }

  utils::Result<void> Send(std::string_view id, std::string_view request) {
    return ws_.WriteText(AuthFrame(id, token_, request));
  }
  // The next frame, parsed (null on a failed read or a frame that is not JSON).
  boost::json::value Next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string text;
    if (!ws_.Read(text, nullptr, timeout).ok()) return nullptr;
    last_ = text;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    return ec ? boost::json::value(nullptr) : v;
  }
  // Frames until one with msg_id `id` (the pushes before it are dropped).
  boost::json::value Reply(std::string_view id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    for (;;) {
      boost::json::value v = Next(timeout);
      if (!v.is_object()) return v;
      if (v.at("msg_id") == boost::json::value(id)) return v;
    }
  }
  boost::json::value Ask(std::string_view id, std::string_view request) {
    if (!Send(id, request).ok()) return nullptr;
    return Reply(id);
  }

  net::WsClient& Socket() { return ws_; }
  const std::string& User() const { return user_; }
  const std::string& Token() const { return token_; }
  const std::string& Ticket() const { return ticket_; }
  const std::string& LastText() const { return last_; }

 private:
  uint16_t port_;
  net::ClientOptions tls_;
  net::WsClient ws_;
  std::string user_, token_, ticket_, last_;
};

}  // namespace e2e
