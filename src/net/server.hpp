#pragma once
// HTTP/1.1 server over TCP or TLS. Handlers run on worker threads, except the routes a router
// marks as never blocking, which run on their connection's I/O strand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/router.hpp"
#include "utils/result.hpp"

namespace net {

struct TlsOptions {
  std::string cert_file;  // PEM certificate (chain)
  std::string key_file;   // PEM private key
  // Empty texts and zero keep the library's defaults.
  std::string min_version;   // "TLS1.2" or "TLS1.3"
  std::string cipher_list;   // TLS 1.2 and older suites, OpenSSL names in preference order
  std::string groups;        // key-exchange groups in preference order, e.g. "P-521:P-384:P-256"
  bool prefer_server_ciphers = false;
  std::vector<std::string> alpn;  // protocols offered, e.g. {"http/1.1"}; a client offering none of them gets no ALPN
};

struct ServerOptions {
  std::string host;    // "" = every interface; "localhost" = loopback
  uint16_t port = 0;   // 0 = chosen by the system (read it with Port() after Listen)
  // Threads running socket I/O, each with a context of its own; connections are spread over
  // them when accepted.
  int io_threads = 2;
  std::optional<TlsOptions> tls;
  // Body limits: the default of routes that take a body and declare no limit of their own, and
  // the limit of upload routes (see RouteOptions). A body past its route's limit gets 413 and
  // is not read.
  std::size_t body_limit = std::size_t(1) << 30;
  std::size_t upload_limit = std::size_t(1) << 30;
  // Zero = none. The most time a request's body may take, counted from the end of its headers;
  // upload routes have the second. A connection whose body is still coming then is closed.
  std::chrono::milliseconds body_timeout{0};
  std::chrono::milliseconds upload_timeout{0};
  // Zero = none. A read time-out covers one whole request; idle is the wait for the next one.
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  // Zero = none. Bounds the wait for a request's headers (and, over TLS, the handshake before
  // them), counted from the moment the connection is ready for a request, so that a client that
  // trickles its headers cannot hold a connection for ever. Bodies and WebSockets are not bound
  // by it.
  std::chrono::milliseconds header_timeout{0};
  // Largest message a WebSocket taken from this server accepts, checked from each frame's header
  // before its payload is read; a larger one closes the connection with code 1009. 0 = no limit.
  std::size_t max_message_bytes = 0;
  // Handlers that may block run on at most this many worker threads; at most max_queue more
  // requests wait for one. A request past both gets 503 and its connection is closed.
  std::size_t max_workers = 128;
  std::size_t max_queue = 1024;
  // WebSocket sessions (net::UpgradeSession): their handlers run on this many threads, made
  // when the server starts, when they do not run on the I/O thread that read their message (a
  // call that runs there past a millisecond or so has the server's watcher thread serve that I/O
  // thread's other connections, and send the turns queued behind it here); 0 runs them all on
  // their connection's I/O thread (nothing of theirs may then block for long).
  int session_threads = 4;
  // At most this many sessions at once; an upgrade past it gets 503.
  std::size_t max_websockets = 10000;
  // Bytes a session's write queue may hold; a message that would take it past the bound while
  // earlier ones still wait drops the connection (the peer does not read).
  std::size_t max_write_queue_bytes = std::size_t(16) << 20;
  // A session write (or the answer to a close frame) that takes longer drops the connection.
  std::chrono::milliseconds ws_write_timeout{10000};
};

// Runs `task` off the I/O threads: on a handler worker when called from a handler that runs on
// its connection's I/O thread (Runs::kInline), at once otherwise (also when every worker is busy
// and the queue full). For work such as writing a log entry, which a non-blocking handler must
// not do on the thread that serves every other connection.
void RunOffIoThread(std::function<void()> task);

// Raises the soft limit of open descriptors to the hard limit, so that the descriptor reserve
// of a server (below) is rarely reached. Returns the limit in force.
std::size_t RaiseDescriptorLimit();

// A server keeps a reserve of descriptors: once fewer than it are free, a new connection is
// answered 503 "503 Service Unavailable" and closed instead of being left to wait in the
// listen queue, and when none at all is left one spare descriptor is given up to take the
// waiting connection off the queue and close it.
class Server {
 public:
  // Every request runs `handler` on a worker thread.
  Server(ServerOptions options, HandlerFunc handler);
  // Requests are served through `router`, which must outlive the server; its inline routes run
  // on the I/O threads.
  Server(ServerOptions options, const Router& router);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; loads the TLS certificate and key.
  utils::Result<void> Listen();
  // The bound port, valid after Listen.
  uint16_t Port() const;
  // Serves until Stop or a listener failure, on the calling thread plus the other I/O threads.
  // Listens first when Listen was not called. Success after Stop.
  utils::Result<void> Serve();
  // As Serve, but returns at once and serves in the background.
  utils::Result<void> Start();
  // Stops accepting, closes every connection (WebSockets taken from it too) and joins the I/O
  // threads. Handlers still running finish on their workers; their replies are dropped.
  void Stop();

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace net
