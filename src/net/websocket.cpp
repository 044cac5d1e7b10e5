// WebSocket endpoint: handshake on a socket taken from the HTTP server, and blocking calls over
// Beast's asynchronous stream. All stream operations run on the connection's strand; callers
// wait for their completion. One of the few files that instantiate Beast.
#include "net/websocket.hpp"

#include "net/detail/beast_ws.hpp"  // first: before any other Beast header

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>

#include "net/detail/beast.hpp"
#include "net/detail/upgrade.hpp"
#include "net/detail/ws_options.hpp"

namespace net {

using namespace detail;
namespace websocket = beast::websocket;
using Clock = WebSocket::Clock;

namespace {

// Completion of one operation, waited for by a caller. The handshake's is shared with the
// completion handler; a connection's reads reuse one of its own, since a read that gives up (time-out)
// ends the reading of the connection for good.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  utils::Result<void> result;
  std::string data;
  bool binary = false;

  bool Finish(utils::Result<void> r) {
    {
      std::lock_guard lock(m);
      if (done) return false;
      done = true;
      result = std::move(r);
    }
    // Outside the lock: the woken caller does not wait for it. The Waiter outlives this call
    // (the handshake's is shared, a read's is owned by the connection the handler holds).
    cv.notify_one();
    return true;
  }
  void Reset() {
    std::lock_guard lock(m);
    done = false;
    result = utils::Ok();
  }
  void Wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return done; });
  }
  bool WaitUntil(std::chrono::steady_clock::time_point t) {
    std::unique_lock lock(m);
    return cv.wait_until(lock, t, [this] { return done; });
  }
};

}  // namespace

class WebSocket::Impl : public Closable {
 public:
  virtual utils::Result<void> Read(std::string& out, bool* binary) = 0;
  virtual utils::Result<void> Write(std::string_view data, bool binary) = 0;
  virtual utils::Result<void> WriteClose(uint16_t code, std::string_view reason) = 0;
  virtual void Close() = 0;
  virtual void SetReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  virtual void WatchPeer(std::shared_ptr<std::atomic<bool>> gone) = 0;

  void SetWriteTimeout(std::chrono::milliseconds t) { write_timeout_ms_ = t.count(); }
  void SetPingHandler(std::function<void(std::string_view)> h) {
    {
      std::lock_guard lock(ping_mu_);
      std::swap(ping_, h);
    }
    // `h` now holds the old handler and is destroyed outside the lock.
  }
  // A handler may hold its own WebSocket; dropping it when the connection is done breaks the cycle.
  void DropPingHandler() { SetPingHandler(nullptr); }
  const std::string& Remote() const { return remote_; }

 protected:
  std::string remote_;
  std::mutex ping_mu_;
  std::function<void(std::string_view)> ping_;
  std::atomic<int64_t> write_timeout_ms_{10000};
};

namespace {

template <class Next>
class WsImpl final : public WebSocket::Impl, public std::enable_shared_from_this<WsImpl<Next>> {
 public:
  WsImpl(Next next, std::string remote, std::shared_ptr<Registry> registry, std::shared_ptr<void> keep_alive,
         std::size_t max_message)
      : keep_alive_(std::move(keep_alive)),
        strand_(beast::get_lowest_layer(next).get_executor()),
        ws_(std::move(next)),
        timer_(strand_),
        close_timer_(strand_),
        watch_timer_(strand_),
        registry_(std::move(registry)),
        max_message_(max_message) {
    remote_ = std::move(remote);
  }

  ~WsImpl() override {
    // Held until the members below, the stream and the timers among them, are gone.
    context_use_ = Registry::ContextUse(registry_);
    if (registry_) registry_->Remove(this);
  }

  // Work handed to the strand from any thread.
  template <class F>
  void Post(F&& f) {
    Registry::ContextUse use(registry_);
    asio::post(strand_, std::forward<F>(f));
  }

  // Runs on the strand, before the handshake.
  void Configure() {
    ConfigureStream(ws_, rbuf_, max_message_);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::ping) return;
      std::function<void(std::string_view)> handler;
      {
        std::lock_guard lock(ping_mu_);
        handler = ping_;
      }
      if (handler) handler(std::string_view(payload.data(), payload.size()));
    });
  }

  utils::Result<void> Accept(const BeastRequest& req) {
    // Registered before the handshake, so that a server stop during it closes the socket; a
    // stop already under way leaves nothing to close it later.
    if (registry_ && !registry_->Add(this->shared_from_this())) return Failed(kClosedConn);
    auto w = std::make_shared<Waiter>();
    {
      // Posted under the lock a close takes first: either the close is seen here, or the
      // handshake is queued before the close and before the server lets its I/O threads end,
      // so the wait below always ends.
      std::lock_guard lock(mu_);
      if (closed_) return Failed(kClosedConn);
      Post([self = this->shared_from_this(), w, &req] {
        self->Configure();
        self->ws_.async_accept(req, [self, w](beast::error_code ec) {
          w->Finish(ec ? utils::Result<void>(Failed(ec.message())) : utils::Ok());
        });
      });
    }
    w->Wait();
    return std::move(w->result);
  }

  utils::Result<void> Read(std::string& out, bool* binary) override {
    // `out` is overwritten by the message to come: a large one from before is not kept while
    // the connection idles.
    if (out.capacity() > kKeepBytes) std::string().swap(out);
    {
      std::lock_guard lock(mu_);
      if (!read_error_.empty()) return Failed(read_error_);
      if (!fault_.empty()) return Failed(read_error_ = fault_);
      if (closed_) return Failed(read_error_ = kClosedConn);
      if (deadline_ && Clock::now() >= *deadline_) return Failed(read_error_ = kTimeout);
    }
    rw_.Reset();
    {
      std::lock_guard lock(mu_);
      // Checked again and posted under the lock a close takes first: either the close is seen
      // here, or the read is queued before the close and before the stopping server lets its
      // I/O threads end. A read posted after them would never run, and this wait never end.
      if (closed_) return Failed(read_error_ = kClosedConn);
      // A write is about to start on the strand (a reply, typically): the read starts right behind
      // it, in the same hand-off, and still after it, so that a close frame read now is answered
      // after the reply.
      if (write_kick_pending_) {
        read_kick_ = true;
      } else {
        Post([self = this->shared_from_this()] { self->StartRead(); });
      }
    }
    rw_.Wait();
    std::string err;
    {
      std::lock_guard lock(mu_);
      if (rw_.result.ok()) {
        out.swap(rw_.data);
        if (binary) *binary = rw_.binary;
        // The caller's old buffer is reused for the next message, unless large: idle connections
        // keep no large buffer.
        if (rw_.data.capacity() > kKeepBytes) std::string().swap(rw_.data);
        return utils::Ok();
      }
      err = read_error_ = closed_ ? kClosedConn : rw_.result.error().Message();
    }
    DropPingHandler();
    return Failed(std::move(err));
  }

  utils::Result<void> Write(std::string_view data, bool binary) override {
    const auto timeout = std::chrono::milliseconds(write_timeout_ms_.load());
    const auto now = Clock::now();
    {
      std::unique_lock lock(mu_);
      if (!write_error_.empty()) return Failed(write_error_);
      if (closed_) return Failed(kClosedConn);
      // The oldest message has waited too long: the peer does not take our bytes.
      if (!out_q_.empty() && now - out_q_.front().since >= timeout) return FailWrites();
      auto room_now = [&] { return out_bytes_ == 0 || out_bytes_ + data.size() <= kQueueBytes; };
      auto since = now;
      if (!room_now()) {
        bool room = room_cv_.wait_until(lock, now + timeout,
                                        [&] { return !write_error_.empty() || closed_ || room_now(); });
        if (!write_error_.empty()) return Failed(write_error_);
        if (closed_) return Failed(kClosedConn);
        if (!room) return FailWrites();
        since = Clock::now();
      }
      out_q_.push_back({std::string(data), binary, since});
      out_bytes_ += data.size();
      if (draining_) return utils::Ok();
      draining_ = write_kick_pending_ = true;
      // Posted under the lock, as a read is: a read waiting behind this kick must see it run.
      Post([self = this->shared_from_this()] {
        bool read;
        {
          std::lock_guard lock(self->mu_);
          self->write_kick_pending_ = false;
          read = std::exchange(self->read_kick_, false);
        }
        self->SendNext();
        if (read) self->StartRead();
      });
    }
    return utils::Ok();
  }

  utils::Result<void> WriteClose(uint16_t code, std::string_view reason) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Failed(kClosedConn);
      if (close_sent_) return Failed("websocket: close sent");
      close_sent_ = true;
    }
    // A close reason is limited to 123 bytes by the frame size of control frames.
    std::string why(reason.substr(0, 123));
    Post([self = this->shared_from_this(), code, why] {
      self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), why), [self](beast::error_code) {});
    });
    return utils::Ok();
  }

  void Close() override { CloseAfter(/*drain=*/true); }
  // The server is stopping: nothing more goes out.
  void Shutdown() override { CloseAfter(/*drain=*/false); }

  void WatchPeer(std::shared_ptr<std::atomic<bool>> gone) override {
    Post([self = this->shared_from_this(), gone = std::move(gone)]() mutable {
      self->watch_ = std::move(gone);
      self->watch_timer_.cancel();
      if (self->watch_) self->Watch();
    });
  }

  // On the strand, from the guarded executor: something thrown while serving this connection.
  // Everything pending fails now; the socket is closed.
  void Fault(const char* why) override {
    {
      std::lock_guard lock(mu_);
      if (fault_.empty()) fault_ = std::string("websocket: ") + why;
      if (write_error_.empty()) write_error_ = fault_;
      room_cv_.notify_all();
    }
    if (std::exchange(read_waiting_, false)) rw_.Finish(Failed(fault_));
    MarkGone();
    CloseSocket();
    DropPingHandler();
  }

  void SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    {
      std::lock_guard lock(mu_);
      deadline_ = deadline;
      if (closed_) return;
    }
    Post([self = this->shared_from_this()] { self->ArmTimer(); });
  }

 private:
  std::string ErrorText(beast::error_code ec) {
    // A close frame that came is what ended the read, also when the teardown after it failed:
    // a TLS peer that drops the connection once it has the answer to its close, before the
    // encrypted shutdown is through, fails the teardown instead of ending it with `closed`.
    if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
      return CloseText(ws_.reason());
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return "websocket: close 1006 (abnormal closure): unexpected EOF";
    }
    return ec.message();
  }

  // On the strand: the peer is gone, or the connection failed.
  void MarkGone() {
    if (watch_) watch_->store(true);
  }

  // On the strand, while a watch is set: notices a peer that closed or reset its side, which a
  // connection with no read pending does not learn otherwise.
  void Watch() {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    bool gone = !sock.is_open();
    if (!gone) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (getsockopt(sock.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
        gone = info.tcpi_state != TCP_ESTABLISHED;
      }
    }
    {
      std::lock_guard lock(mu_);
      gone = gone || closed_ || !fault_.empty() || !write_error_.empty();
    }
    if (gone) return MarkGone();
    watch_timer_.expires_after(std::chrono::milliseconds(100));
    watch_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec && self->watch_) self->Watch();
    });
  }

  // On the strand.
  void StartRead() {
    {
      std::lock_guard lock(mu_);
      if (!fault_.empty()) {
        rw_.Finish(Failed(fault_));
        return;
      }
    }
    read_waiting_ = true;
    ArmTimer();
    if (read_pending_) return;
    read_pending_ = true;
    ws_.async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->read_pending_ = false;
      self->timer_.cancel();
      if (ec) self->MarkGone();
      if (std::exchange(self->read_waiting_, false)) {
        auto& w = self->rw_;
        if (!ec) {
          auto bufs = self->rbuf_.data();
          w.data.assign(static_cast<const char*>(bufs.data()), bufs.size());
          w.binary = self->ws_.got_binary();
        }
        w.Finish(ec ? utils::Result<void>(Failed(self->ErrorText(ec))) : utils::Ok());
      }
      self->rbuf_.consume(self->rbuf_.size());
      // Idle connections keep no large buffer from an earlier big message.
      if (self->rbuf_.capacity() > kKeepBytes) self->rbuf_.shrink_to_fit();
    });
  }

  // On the strand. (Re)starts the deadline timer of the pending read.
  void ArmTimer() {
    if (!read_waiting_) return;
    std::optional<Clock::time_point> d;
    {
      std::lock_guard lock(mu_);
      d = deadline_;
      if (closed_) d.reset();
    }
    if (!d) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(*d);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->read_waiting_) return;
      std::optional<Clock::time_point> now_deadline;
      {
        std::lock_guard lock(self->mu_);
        now_deadline = self->deadline_;
      }
      if (now_deadline && Clock::now() >= *now_deadline) {
        // The read fails for the caller; Beast's read stays pending (cancelling it would fail
        // the whole stream), so writes such as a last closing frame still go out.
        self->read_waiting_ = false;
        self->rw_.Finish(Failed(kTimeout));
      } else {
        self->ArmTimer();
      }
    });
  }

  void CloseSocket() {
    beast::error_code ec;
    auto& s = beast::get_lowest_layer(ws_);
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    s.close();
    timer_.cancel();
    close_timer_.cancel();
    MarkGone();
    watch_timer_.cancel();
  }

  // Closes the socket; with `drain`, after the queued messages are sent (a last reply before the
  // close must arrive), but no later than the write time-out.
  void CloseAfter(bool drain) {
    {
      std::lock_guard lock(mu_);
      // A second close without drain cuts a drain in progress short.
      if (closed_ && drain) return;
      closed_ = true;
      room_cv_.notify_all();
    }
    auto timeout = std::chrono::milliseconds(write_timeout_ms_.load());
    Post([self = this->shared_from_this(), drain, timeout] {
      if (drain) {
        std::lock_guard lock(self->mu_);
        if (self->draining_ && self->write_error_.empty()) {
          self->close_after_drain_ = true;
          self->close_timer_.expires_after(timeout);
          self->close_timer_.async_wait([self](beast::error_code ec) {
            if (!ec) self->CloseSocket();
          });
          return;
        }
      }
      self->CloseSocket();
    });
    DropPingHandler();
  }

  // mu_ held. A write that cannot be queued in time fails the connection: the peer is stuck,
  // and a frame may be half written.
  utils::Error FailWrites() {
    write_error_ = kTimeout;
    room_cv_.notify_all();
    Post([self = this->shared_from_this()] { self->CloseSocket(); });
    return Failed(write_error_);
  }

  // On the strand: writes the queued messages one after the other.
  void SendNext() {
    Outgoing* next = nullptr;
    bool close = false;
    {
      std::lock_guard lock(mu_);
      if (out_q_.empty() || !write_error_.empty()) {
        out_q_.clear();
        out_bytes_ = 0;
        draining_ = false;
        close = close_after_drain_;
        room_cv_.notify_all();
      } else {
        next = &out_q_.front();
      }
    }
    if (!next) {
      if (close) CloseSocket();
      return;
    }
    ws_.binary(next->binary);
    ws_.async_write(asio::buffer(next->data), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      {
        std::lock_guard lock(self->mu_);
        self->out_bytes_ -= self->out_q_.front().data.size();
        self->out_q_.pop_front();
        if (ec && self->write_error_.empty()) self->write_error_ = self->ErrorText(ec);
        self->room_cv_.notify_all();
      }
      self->SendNext();
    });
  }

  // First, so destroyed last: the stream and the timer need the server's I/O context.
  std::shared_ptr<void> keep_alive_;
  Registry::ContextUse context_use_;
  asio::any_io_executor strand_;
  websocket::stream<Next> ws_;
  asio::steady_timer timer_;
  asio::steady_timer close_timer_;
  asio::steady_timer watch_timer_;
  beast::flat_buffer rbuf_;
  std::shared_ptr<Registry> registry_;
  const std::size_t max_message_;
  // Strand only: set while the owner wants to know that the peer is gone.
  std::shared_ptr<std::atomic<bool>> watch_;
  // Buffers larger than this are not kept between messages.
  static constexpr std::size_t kKeepBytes = 64 * 1024;
  // The reader's completion; one reader at a time.
  Waiter rw_;
  // Strand only.
  bool read_waiting_ = false;  // a Read waits for rw_
  bool read_pending_ = false;
  // Guarded by mu_.
  std::mutex mu_;
  std::optional<Clock::time_point> deadline_;
  std::string read_error_;
  std::string write_error_;
  std::string fault_;  // what was thrown on the connection's strand
  bool closed_ = false;
  bool close_sent_ = false;
  // Outgoing messages, sent one after the other on the strand. Guarded by mu_.
  struct Outgoing {
    std::string data;
    bool binary;
    Clock::time_point since;
  };
  static constexpr size_t kQueueBytes = 256 * 1024;
  std::deque<Outgoing> out_q_;  // pushing and popping at the ends leaves the message in flight in place
  size_t out_bytes_ = 0;
  bool draining_ = false;
  bool close_after_drain_ = false;
  bool write_kick_pending_ = false;  // the hand-off that starts the writes has not run yet
  bool read_kick_ = false;           // ...and starts the read too
  std::condition_variable room_cv_;
};

template <class Next>
utils::Result<std::shared_ptr<WebSocket>> AcceptOn(Next&& next, const BeastRequest& req, std::string remote,
                                                   std::shared_ptr<Registry> registry,
                                                   std::shared_ptr<void> keep_alive,
                                                   const std::shared_ptr<FaultSink>& faults,
                                                   std::size_t max_message) {
  std::shared_ptr<WsImpl<std::decay_t<Next>>> impl;
  auto make = [&] {
    impl = std::make_shared<WsImpl<std::decay_t<Next>>>(std::move(next), std::move(remote), registry,
                                                         std::move(keep_alive), max_message);
  };
  if (!registry) {
    make();
  } else {
    Registry::ContextUse use(registry);
    if (!registry->WhileOpen(make)) return Failed("the server is stopping");
  }
  if (faults) faults->Set(impl);
  if (auto accepted = impl->Accept(req); !accepted.ok()) return std::move(accepted).error();
  return std::make_shared<WebSocket>(impl);
}

bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t comma = v.find(',', i);
      std::string_view t = std::string_view(v).substr(i, comma == std::string::npos ? std::string::npos : comma - i);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (beast::iequals(t, token)) return true;
      if (comma == std::string::npos) break;
      i = comma + 1;
    }
  }
  return false;
}

bool ValidKey(const std::string& key) {
  // Base64 of 16 bytes: 22 characters of the alphabet and "==".
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  for (size_t i = 0; i < 22; ++i) {
    char c = key[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

bool SameOrigin(const Request& req) {
  std::string origin = req.headers.Get("Origin");
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  std::string host = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
  size_t slash = host.find('/');
  if (slash != std::string::npos) host.resize(slash);
  return beast::iequals(host, req.headers.Get("Host"));
}

const char* StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() { impl_->Close(); }
utils::Result<void> WebSocket::Read(std::string& out, bool* binary) { return impl_->Read(out, binary); }
utils::Result<void> WebSocket::WriteText(std::string_view data) { return impl_->Write(data, false); }
utils::Result<void> WebSocket::WriteBinary(std::string_view data) { return impl_->Write(data, true); }
utils::Result<void> WebSocket::WriteClose(uint16_t code, std::string_view reason) {
  return impl_->WriteClose(code, reason);
}
void WebSocket::Close() { impl_->Close(); }
void WebSocket::SetReadDeadline(std::optional<Clock::time_point> deadline) { impl_->SetReadDeadline(deadline); }
void WebSocket::WatchPeer(std::shared_ptr<std::atomic<bool>> gone) { impl_->WatchPeer(std::move(gone)); }
void WebSocket::SetWriteTimeout(std::chrono::milliseconds timeout) { impl_->SetWriteTimeout(timeout); }
void WebSocket::SetPingHandler(std::function<void(std::string_view)> handler) {
  impl_->SetPingHandler(std::move(handler));
}
std::string WebSocket::RemoteAddress() const { return impl_->Remote(); }

namespace detail {

utils::Error RefuseUpgrade(Response& res, int status, std::string why) {
  res.headers.Set("Sec-Websocket-Version", "13");
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.WriteHeader(status);
  res.body = StatusText(status);
  using Code = utils::Error::Code;
  Code code = status == 403 ? Code::kDenied : status == 500 || status == 503 ? Code::kConnection : Code::kInvalid;
  return utils::Error(std::move(why), code);
}

utils::Result<void> CheckUpgrade(Request& req, Response& res, const OriginCheck& check_origin) {
  auto fail = [&](int status, std::string why) { return RefuseUpgrade(res, status, std::move(why)); };
  const char* not_ws = "websocket: the client is not using the websocket protocol: ";
  if (!HasToken(req.headers.Values("Connection"), "upgrade")) {
    return fail(400, std::string(not_ws) + "'upgrade' token not found in 'Connection' header");
  }
  if (!HasToken(req.headers.Values("Upgrade"), "websocket")) {
    return fail(400, std::string(not_ws) + "'websocket' token not found in 'Upgrade' header");
  }
  if (req.method != "GET") return fail(405, std::string(not_ws) + "request method is not GET");
  if (!HasToken(req.headers.Values("Sec-Websocket-Version"), "13")) {
    return fail(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  bool origin_ok = check_origin ? check_origin(req) : SameOrigin(req);
  if (!origin_ok) return fail(403, "websocket: request origin not allowed");
  if (!ValidKey(req.headers.Get("Sec-WebSocket-Key"))) {
    return fail(400,
                "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
                "16-byte in length");
  }
  return utils::Ok();
}

}  // namespace detail

utils::Result<std::shared_ptr<WebSocket>> Upgrade(Request& req, Response& res, const OriginCheck& check_origin) {
  auto fail = [&](int status, std::string why) -> utils::Error { return RefuseUpgrade(res, status, std::move(why)); };
  if (auto checked = CheckUpgrade(req, res, check_origin); !checked.ok()) return std::move(checked).error();
  auto conn = req.connection;
  if (!conn) return fail(500, "websocket: the connection cannot be taken over");
  TakenStream taken{conn->ConnectionRegistry(), {}};
  AnyStream& stream = taken.stream;
  if (!conn->Take(stream)) return fail(500, "websocket: the connection cannot be taken over");

  auto accept = [&](auto&& next) {
    return AcceptOn(std::move(next), conn->Raw(), req.remote_address, conn->ConnectionRegistry(), conn->KeepAlive(),
                    conn->Faults(), conn->MaxMessageBytes());
  };
  utils::Result<std::shared_ptr<WebSocket>> ws = Failed("");
  if (auto* plain = std::get_if<PlainStream>(&stream)) {
    ws = accept(std::move(*plain));
  } else if (auto* tls = std::get_if<TlsStream>(&stream)) {
    ws = accept(std::move(*tls));
  }
  // The socket is gone with a failed handshake; nothing more goes to this client.
  if (!ws.ok()) return Failed("websocket: " + ws.error().Message());
  return ws;
}

}  // namespace net
