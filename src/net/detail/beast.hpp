#pragma once
// Internal to src/net: Beast/Asio types shared by the server and the WebSocket endpoint.
// Never include this from a public header.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "net/http.hpp"

namespace net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using AnyStream = std::variant<std::monostate, PlainStream, TlsStream>;
using BeastRequest = http::request<http::string_body>;

// Something the server closes when it stops.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Shutdown() = 0;
  // A handler of this connection threw on an I/O thread: the connection is failed and closed,
  // and whoever waits on it is woken. Runs on the connection's strand.
  virtual void Fault(const char* /*why*/) { Shutdown(); }
};

// Where the exceptions of one connection's handlers go. The target changes when a WebSocket
// takes the socket over from its HTTP session.
class FaultSink {
 public:
  void Set(std::weak_ptr<Closable> target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
  }
  void Fault(const char* why) noexcept {
    std::shared_ptr<Closable> t;
    {
      std::lock_guard lock(mu_);
      t = target_.lock();
    }
    if (!t) return;
    try {
      t->Fault(why);
    } catch (...) {
      // Nothing more can be done for this connection; the I/O thread goes on.
    }
  }

 private:
  std::mutex mu_;
  std::weak_ptr<Closable> target_;
};

// The executor of one connection: its strand, with every function run on it guarded, so that an
// exception (a failed allocation inside a read, a throwing callback) fails that connection
// instead of vanishing in the I/O loop and leaving its waiters asleep for ever.
class GuardedExecutor {
 public:
  using Inner = asio::strand<asio::io_context::executor_type>;
  GuardedExecutor(Inner inner, std::shared_ptr<FaultSink> sink)
      : core_(std::make_shared<const Core>(Core{std::move(inner), std::move(sink)})) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(core_->inner, asio::execution::context);
  }
  // As the strand's own: a completion (which asks for "possibly") runs at once when the thread
  // that saw it already runs the I/O context and the strand is free, instead of going through
  // the queue to whichever thread wakes; posts (which require "never") always queue, and a
  // continuation (asio::defer) queues on the posting thread's own list, waking no other thread.
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return possibly_ ? asio::execution::blocking_t(asio::execution::blocking.possibly)
                     : asio::execution::blocking_t(asio::execution::blocking.never);
  }
  asio::execution::relationship_t query(asio::execution::relationship_t) const noexcept {
    return continuation_ ? asio::execution::relationship_t(asio::execution::relationship.continuation)
                         : asio::execution::relationship_t(asio::execution::relationship.fork);
  }
  GuardedExecutor require(asio::execution::blocking_t::never_t) const { return With(false, continuation_); }
  GuardedExecutor require(asio::execution::blocking_t::possibly_t) const { return With(true, continuation_); }
  GuardedExecutor require(asio::execution::relationship_t::fork_t) const { return With(possibly_, false); }
  GuardedExecutor require(asio::execution::relationship_t::continuation_t) const { return With(possibly_, true); }

  template <class F>
  void execute(F&& f) const {
    auto guarded = [sink = core_->sink, f = std::forward<F>(f)]() mutable {
      try {
        std::move(f)();
      } catch (const std::exception& e) {
        if (sink) sink->Fault(e.what());
      } catch (...) {
        if (sink) sink->Fault("unknown exception");
      }
    };
    const Inner& inner = core_->inner;
    auto run = [&](const auto& blocking) {
      if (continuation_) {
        asio::prefer(inner, blocking, asio::execution::relationship.continuation).execute(std::move(guarded));
      } else {
        asio::prefer(inner, blocking).execute(std::move(guarded));
      }
    };
    if (possibly_) {
      run(asio::execution::blocking.possibly);
    } else {
      run(asio::execution::blocking.never);
    }
  }

  friend bool operator==(const GuardedExecutor& a, const GuardedExecutor& b) noexcept {
    return a.core_ == b.core_ && a.possibly_ == b.possibly_ && a.continuation_ == b.continuation_;
  }
  friend bool operator!=(const GuardedExecutor& a, const GuardedExecutor& b) noexcept { return !(a == b); }

 private:
  // Shared by every copy, so that a copy fits in any_io_executor's own small buffer (a pointer
  // and a count) and costs a reference count instead of an allocation: Beast copies the
  // executor for every operation it starts.
  struct Core {
    Inner inner;
    std::shared_ptr<FaultSink> sink;
  };

  GuardedExecutor With(bool possibly, bool continuation) const {
    GuardedExecutor g = *this;
    g.possibly_ = possibly;
    g.continuation_ = continuation;
    return g;
  }

  std::shared_ptr<const Core> core_;
  bool possibly_ = false;
  bool continuation_ = false;
};
static_assert(sizeof(GuardedExecutor) <= sizeof(std::shared_ptr<void>) + sizeof(void*),
              "a copy of the connection's executor must fit in any_io_executor without an allocation");

// Live connections of one server, so that Stop can close them. Entries are weak: a connection
// removes itself when it is destroyed.
class Registry {
 public:
  // False once ShutdownAll ran: the server is stopping and the caller must close the connection
  // itself, as nobody else will.
  [[nodiscard]] bool Add(const std::shared_ptr<Closable>& c) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_[c.get()] = c;
    return true;
  }
  void Remove(Closable* c) {
    std::lock_guard lock(mu_);
    items_.erase(c);
  }
  // Runs `f` under the list's lock unless ShutdownAll ran; false when it did not run. A new
  // connection object is made this way (with ContextUse held, as it touches the I/O context), so
  // that a server that is stopping makes none that nobody would close.
  template <class F>
  [[nodiscard]] bool WhileOpen(F&& f) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    f();
    return true;
  }
  // asio's shutdown of an I/O context walks its handler queue and the reactor's descriptor and
  // timer lists without the locks that another thread takes to post work there or to close a
  // socket or timer. The stopping server shuts the context down holding this lock alone; every
  // thread that may still touch the context then (a worker replying, a session thread writing
  // to or dropping its WebSocket, the last reference to a connection going away) does so
  // holding it shared. Within the shutdown itself, on its own thread, connections destroyed by
  // it take nothing.
  class ContextUse {
   public:
    ContextUse() = default;
    explicit ContextUse(std::shared_ptr<Registry> r) : registry_(std::move(r)) {
      if (registry_ && !shutting_down_here_) lock_ = std::shared_lock(registry_->context_use_);
    }

   private:
    std::shared_ptr<Registry> registry_;  // first, so that it outlives the lock
    std::shared_lock<std::shared_mutex> lock_;
  };
  template <class F>
  void ShutDownContext(F&& f) {
    std::unique_lock lock(context_use_);
    shutting_down_here_ = true;
    f();
    shutting_down_here_ = false;
  }

  void ShutdownAll() {
    std::vector<std::shared_ptr<Closable>> live;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& [_, w] : items_) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& c : live) c->Shutdown();
  }

 private:
  std::mutex mu_;
  std::shared_mutex context_use_;
  static inline thread_local bool shutting_down_here_ = false;
  bool closed_ = false;
  std::unordered_map<Closable*, std::weak_ptr<Closable>> items_;
};

// One I/O thread's own context and the handler turn it runs, if any. Each I/O thread runs a
// context of its own, with the connections spread over them when accepted, so that a message
// travels from its read to its reply on one thread and no thread wakes another for it. A turn
// that runs long would hold every other connection of its context: the server's watcher then
// runs that context's ready handlers itself until the turn ends (see Server::State::Watch).
struct IoLane {
  asio::io_context* ioc = nullptr;
  // When the turn running on the lane's thread began, in steady-clock nanoseconds; 0: none runs.
  std::atomic<std::int64_t> turn_since{0};
  // Turns begun on the lane's thread; written by that thread only.
  std::atomic<std::uint64_t> turns_begun{0};

  static std::int64_t Now() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// The lane whose context this thread runs now (an I/O thread, or the watcher standing in for
// one); none on other threads.
inline thread_local IoLane* tl_io_lane = nullptr;

// What the WebSocket sessions of one server share: where their handlers run, how many there
// are, and their bounds.
struct SessionEnv {
  asio::any_io_executor pool;  // session handlers run here (never the connection's strand); none: see ServerOptions
  // ...or on the I/O thread that read the message, when `io_inline` is set.
  bool io_inline = false;
  std::atomic<std::size_t> live{0};
  std::size_t max_sessions = 0;
  std::size_t max_queue_bytes = 0;
  std::chrono::milliseconds write_timeout{10000};
};

// The server side of one HTTP connection, as a handler sees it through Request::connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Takes the socket away from the HTTP session: afterwards the session writes no reply and
  // ends. False when it was already taken.
  virtual bool Take(AnyStream& out) = 0;
  // The request as read, kept for the WebSocket handshake.
  virtual const BeastRequest& Raw() const = 0;
  virtual std::shared_ptr<Registry> ConnectionRegistry() const = 0;
  // Keeps the I/O context of the server alive while the taken socket lives.
  virtual std::shared_ptr<void> KeepAlive() const = 0;
  // Receives the exceptions of the connection's handlers; the new owner of a taken socket
  // points it at itself.
  virtual std::shared_ptr<FaultSink> Faults() const = 0;
  // Largest WebSocket message accepted on this connection, in bytes; 0 = no limit.
  virtual std::size_t MaxMessageBytes() const = 0;
  virtual std::shared_ptr<SessionEnv> Sessions() const = 0;
};

// A socket taken over from its HTTP session for a WebSocket. One that is left here (the server
// stopped before the WebSocket was made) is closed on this thread, which may be while the
// stopping server shuts the I/O context down: hence the context-use lock around its close.
struct TakenStream {
  std::shared_ptr<Registry> registry;
  AnyStream stream;
  ~TakenStream() {
    Registry::ContextUse use(registry);
    stream.emplace<std::monostate>();
  }
};

// "ip:port", with brackets around IPv6 addresses.
inline std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace net::detail
