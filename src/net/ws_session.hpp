#pragma once
// Event-driven WebSocket sessions: no thread per connection.
//
// A session lives on its connection's I/O strand. It reads a message, hands it to its handler on
// the I/O thread that read it while all but one of the I/O threads are free for that, or else on
// one of the server's session workers (a fixed number of threads, ServerOptions::session_threads),
// and reads the next one only once the handler has returned, so one connection's messages are
// handled one after the other, in order. Replies and pushes from other threads go through a
// per-session write queue that never blocks the caller: it takes the message (moved, not
// copied) and is bounded in bytes; a peer that lets it pass the bound is dropped.
//
// A handler is made per connection and handed to UpgradeSession:
//
//   struct Echo final : net::WsHandler {
//     void OnMessage(net::WsSession& s, std::string& msg, bool) override { (void)s.Send(std::move(msg)); }
//     void OnEnd(net::WsSession&, const std::string& why) override { Log(why); }
//   };
//   void Serve(net::Request& req, net::Response& res) {
//     auto up = net::UpgradeSession(req, res, nullptr, std::make_shared<Echo>());
//     if (!up.ok()) Print(up.error().Message());  // res holds the refusal
//   }
//
// Call order, per session: OnOpen once, then OnMessage for each message, then OnEnd once; these
// three run on session workers or I/O threads (never the strand), never two at a time, each seeing what the one before it did.
// OnPing runs on the I/O strand. After OnEnd has returned the session drops its handler (a
// handler may hold its own session without a cycle), sends what is still queued (at most the
// write time-out) and closes the socket.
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

class WsSession;

// Decides whether a request's Origin is accepted.
using OriginCheck = std::function<bool(const Request&)>;

class WsHandler {
 public:
  virtual ~WsHandler() = default;
  // On a session worker, after the handshake and before the first message.
  virtual void OnOpen(WsSession& /*session*/) {}
  // One data message, text or binary alike. `message` is the handler's to keep or move from.
  // The next message is handed over only after this returns. While it runs, session.Gone()
  // turns true as soon as the peer leaves (close frame, reset, end of stream) or the session is
  // closed: long work polls it and stops.
  virtual void OnMessage(WsSession& session, std::string& message, bool binary) = 0;
  // Once, after the last OnMessage: reading ended. `why` tells how ("websocket: close 1000: bye",
  // "i/o timeout", "use of closed network connection", ...). Send still queues here (a last frame to the peer
  // goes out before the socket closes, unless the peer is gone).
  virtual void OnEnd(WsSession& session, const std::string& why) = 0;
  // On the connection's I/O strand, for every ping, before the endpoint sends the pong with the
  // same payload. Must not block; may call SetReadDeadline (the usual use) or Send.
  virtual void OnPing(WsSession& /*session*/, std::string_view /*payload*/) {}
  // The handshake failed after UpgradeSession had returned (the peer went away during it):
  // none of the calls above comes. On whatever thread saw it.
  virtual void OnUpgradeFailed(const std::string& /*why*/) {}
};

// A turn that waits for something outside the process without holding a thread (see
// WsSession::Park).
class ParkedTurn {
 public:
  virtual ~ParkedTurn() = default;
  // Any thread, once (later calls do nothing): `rest` runs on a session worker as the end of the
  // parked turn, with the handler's calls ordered around it as around OnMessage; then the
  // session's next message (or its OnEnd) is handed over. A handle dropped without Resume
  // resumes with nothing. An exception out of `rest` closes the session.
  virtual void Resume(std::function<void(WsSession&)> rest) = 0;
};

// The session itself, shared: a handler may keep it (session.shared_from_this()) to push
// messages from other threads. Every method is safe from any thread and never waits on the
// socket.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~WsSession() = default;

  // Queues one whole message (text unless `binary`), taking its bytes without a copy. Fails,
  // with an error of code kConnection, once the session is closing or closed, after a close
  // frame was queued, or when the message would take the queue past its byte bound
  // (ServerOptions::max_write_queue_bytes) while earlier ones still wait: the peer is not
  // reading, and the connection is dropped at once.
  virtual utils::Result<void> Send(std::string message, bool binary = false) = 0;
  // Queues a close frame with the code and reason behind the queued messages. Reading goes on
  // until the peer answers the close (OnEnd then gets "websocket: close <code>...") or the write
  // time-out passes (the socket is closed). A second close frame is refused.
  virtual utils::Result<void> SendClose(uint16_t code, std::string reason) = 0;
  // Closes the socket without a close frame once the queued messages are sent (at most the
  // write time-out later); reading ends, so OnEnd comes (after a running OnMessage). Idempotent.
  virtual void Close() = 0;
  // Absolute time after which reading ends with "i/o timeout"; nullopt = none (the default).
  // Cheap enough to call after every message and every ping.
  virtual void SetReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  // From inside OnMessage, on its thread: the turn does not end when OnMessage returns but when
  // the handle's Resume has run. Meanwhile no thread waits for it: this connection's next
  // message and its OnEnd are held back (its replies keep their order), every other connection is
  // served as usual, Gone() still turns true when the peer leaves, and Send still queues. A
  // stopping server waits for its parked turns to resume, so whatever they wait for must come
  // (or be bounded). Null when called elsewhere, or a second time in one turn.
  virtual std::shared_ptr<ParkedTurn> Park() = 0;

  // True once the peer is gone or the session is closing: work for it can stop. For
  // GraphqlServer::ExecuteQuery's cancel flag; valid as long as the session lives.
  const std::atomic<bool>* Gone() const { return &gone_; }
  // "ip:port" of the peer.
  const std::string& RemoteAddress() const { return remote_; }

 protected:
  explicit WsSession(std::string remote) : remote_(std::move(remote)) {}
  std::atomic<bool> gone_{false};
  const std::string remote_;
};

// Upgrades the request to a WebSocket session from inside its handler, which may run on a
// worker or inline on the I/O strand: nothing here waits. On success the handshake goes on
// on the connection's strand and the handler must leave `res` alone; `handler` then gets its
// calls (or OnUpgradeFailed). On failure gives the reason and `res` holds the HTTP answer: 400
// for a request that is no WebSocket handshake, 405 for a method other than GET, 403 when
// `check_origin` refuses, 503 when the server already has its maximum of WebSocket sessions
// (ServerOptions::max_websockets; those open are not touched).
// A null `check_origin` accepts a request without "Origin" or whose Origin host equals its Host.
utils::Result<void> UpgradeSession(Request& req, Response& res, const OriginCheck& check_origin,
                                   std::shared_ptr<WsHandler> handler);

}  // namespace net
