#pragma once
// WebSocket endpoint with blocking calls, for per-connection reader loops on their own threads.
//
// A handler takes the connection over and starts its loop:
//
//   void Serve(net::Request& req, net::Response& res) {
//     auto upgraded = net::Upgrade(req, res, [](const net::Request&) { return true; });
//     if (!upgraded.ok()) return;  // res already holds the refusal
//     std::shared_ptr<net::WebSocket> ws = *std::move(upgraded);
//     (void)net::StartThread([ws] {
//       std::string msg;
//       while (ws->Read(msg).ok()) {
//         if (!ws->WriteText(Handle(msg)).ok()) break;
//       }
//       ws->Close();
//     });
//   }
//
// Every failure of a call is a utils::Error with the code kConnection; its message tells what
// happened ("i/o timeout", "websocket: close 1000: bye", ...). Upgrade's refusals carry kInvalid
// (400, 405), kDenied (403) or kConnection (the socket could not be taken over or the handshake
// failed).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "utils/result.hpp"

namespace net {

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;
  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();  // closes the socket (no close frame)
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Reads the next data message, text or binary alike, up to the server's message limit (a
  // larger one fails the read and closes the connection with code 1009). Control frames are handled
  // inside: a ping is answered with a pong carrying its payload (the ping handler runs first), a
  // close frame is answered and ends the read. Once a read has failed (deadline, close, broken
  // connection) every later read fails the same way. One reader at a time.
  utils::Result<void> Read(std::string& out, bool* binary = nullptr);

  // Write one whole message. Safe from any thread: messages go out one after the other, never
  // interleaved, in the order of the calls. A write returns once its message is queued (up to
  // 256 KiB wait in the queue; a larger message waits for an empty one). It fails with
  // "i/o timeout" when it cannot be queued within the write time-out or the oldest queued message
  // has not been sent within it: the peer does not read, so the connection is closed. A failure
  // of the socket is reported by the next write.
  utils::Result<void> WriteText(std::string_view data);
  utils::Result<void> WriteBinary(std::string_view data);
  // Sends a close frame with the code and reason, and returns without waiting for the peer's
  // answer; the pending or next Read ends when it comes. A second close frame is refused.
  utils::Result<void> WriteClose(uint16_t code, std::string_view reason);
  // Closes the socket without a close frame, once the queued messages are sent (at most the
  // write time-out later). Later calls fail at once; a pending Read fails when the socket closes.
  // Idempotent.
  void Close();

  // Absolute time after which a pending or later Read fails with "i/o timeout"; nullopt = none.
  // Safe from any thread and from the ping handler.
  void SetReadDeadline(std::optional<Clock::time_point> deadline);
  // Bound of one write call; 10 s unless set.
  void SetWriteTimeout(std::chrono::milliseconds timeout);
  // Called with the payload of every ping, inside Read, on an I/O thread: it must not block nor
  // call the blocking methods of this WebSocket (SetReadDeadline is fine). The pong itself is
  // always sent by the endpoint; a null handler restores the default (pong only). The handler
  // may hold this WebSocket: it is dropped when a read fails or the socket is closed.
  void SetPingHandler(std::function<void(std::string_view payload)> handler);

  // While `gone` is set, `*gone` becomes true soon after the peer closes or resets its side of
  // the connection, or the connection fails, even with no read pending: work done for the peer
  // can stop. Null stops watching. Safe from any thread.
  void WatchPeer(std::shared_ptr<std::atomic<bool>> gone);

  // "ip:port" of the peer.
  std::string RemoteAddress() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Decides whether a request's Origin is accepted.
using OriginCheck = std::function<bool(const Request&)>;

// Upgrades the request to a WebSocket from inside its handler. On success the handler gets the
// connection (never null) and must leave `res` alone (the server writes nothing more on it); it
// may hand the WebSocket to a thread of its own and return. On failure gives the reason, and
// `res` holds the HTTP answer: 400 for a request that is no WebSocket handshake, 405 for a method
// other than GET, 403 when `check_origin` refuses. A null `check_origin` accepts a request
// without "Origin" or whose Origin host equals its Host.
utils::Result<std::shared_ptr<WebSocket>> Upgrade(Request& req, Response& res, const OriginCheck& check_origin);

}  // namespace net
