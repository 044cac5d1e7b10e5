// WebSocket sessions on their connection's strand. One of the few files that instantiate Beast.
//
// State lives in two places. What only the strand touches (the stream, its timers, the read
// buffer, the write in flight) needs no lock. What other threads touch (the messages read and
// not yet handed over, the write queue, the end of reading, the handler) is guarded by the
// session's own mutex, taken for a few instructions at a time; no thread ever waits on the
// socket under it.
//
// Threads other than the I/O threads hand work to the strand only while the server is not
// stopping: the stop closes every session first and marks it, under that mutex, so that nothing
// is posted to an I/O context that is about to be shut down. The stream and its timers are
// destroyed on the strand once the socket is closed and no operation of theirs is pending, so
// the last reference to a session may go on any thread.
#include "net/ws_session.hpp"

#include "net/detail/beast_ws.hpp"  // first: before any other Beast header

#include <deque>
#include <mutex>

#include "net/detail/beast.hpp"
#include "net/detail/upgrade.hpp"
#include "net/detail/ws_options.hpp"

namespace net {

using namespace detail;
namespace websocket = beast::websocket;
using Clock = WsSession::Clock;

namespace {

constexpr const char* kQueueFull = "websocket: write queue full: the peer does not read";

// Messages read ahead and not yet handed to the handler: while one is handled, the next is read
// (so a peer that leaves is seen at once), and reading pauses once this many wait.
constexpr std::size_t kReadAhead = 2;
// Buffers larger than this are not kept between messages.
constexpr std::size_t kKeepBytes = 64 * 1024;

template <class Next>
class SessionImpl final : public WsSession, public Closable {
 public:
  SessionImpl(Next next, std::string remote, BeastRequest req, std::shared_ptr<SessionEnv> env,
              std::shared_ptr<Registry> registry, std::shared_ptr<void> keep_alive, std::size_t max_message,
              std::shared_ptr<WsHandler> handler)
      : WsSession(std::move(remote)),
        keep_alive_(std::move(keep_alive)),
        strand_(beast::get_lowest_layer(next).get_executor()),
        ioc_(&static_cast<asio::io_context&>(asio::query(strand_, asio::execution::context))),
        env_(std::move(env)),
        registry_(std::move(registry)),
        req_(std::move(req)),
        max_message_(max_message),
        handler_(std::move(handler)) {
    live_.emplace(std::move(next), strand_);
  }

  ~SessionImpl() override {
    if (registry_) registry_->Remove(this);
    Uncount();
    // The server stopped before the strand ran the handshake: the handler still hears that the
    // session it was given never came to be.
    if (handler_ && !accepted_ && !end_called_) {
      try {
        handler_->OnUpgradeFailed("websocket: " + std::string(kClosedConn));
      } catch (...) {
      }
    }
    // Normally gone already (freed on the strand); otherwise no I/O thread runs it any more,
    // but a stopping server may be shutting the context down.
    if (live_) {
      Registry::ContextUse use(registry_);
      live_.reset();
    }
  }

  std::shared_ptr<SessionImpl> Self() { return std::static_pointer_cast<SessionImpl>(shared_from_this()); }

  // Any thread, once: the handshake runs on the strand.
  void Start() {
    asio::post(strand_, [self = Self()] { self->Accept(); });
  }

  // ---- WsSession -------------------------------------------------------------------------

  utils::Result<void> Send(std::string message, bool binary) override {
    std::lock_guard lock(mu_);
    if (closing_ || close_queued_) return Failed(kClosedConn);
    if (out_bytes_ > 0 && out_bytes_ + message.size() > env_->max_queue_bytes) {
      DropLocked(kQueueFull);
      return Failed(kQueueFull);
    }
    out_bytes_ += message.size();
    out_.push_back(Out{std::move(message), binary, false, 0});
    KickWriterLocked();
    return utils::Ok();
  }

  utils::Result<void> SendClose(uint16_t code, std::string reason) override {
    std::lock_guard lock(mu_);
    if (closing_) return Failed(kClosedConn);
    if (close_queued_) return Failed("websocket: close sent");
    // A close frame's payload is at most 125 bytes: the code and 123 of reason.
    if (reason.size() > 123) return utils::Error("websocket: close reason longer than 123 bytes", utils::Error::Code::kInvalid);
    close_queued_ = true;
    out_.push_back(Out{std::move(reason), false, true, code});
    KickWriterLocked();
    return utils::Ok();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (drain_close_) return;
    drain_close_ = true;
    closing_ = true;
    EndLocked(kClosedConn);
    KickWriterLocked();
  }

  std::shared_ptr<ParkedTurn> Park() override {
    std::lock_guard lock(mu_);
    if (!in_message_ || park_ != ParkState::kNone) return nullptr;
    park_ = ParkState::kAsked;
    // Counted as work of the threads that will run the rest: a stopping server's session
    // threads wait for it instead of ending under it.
    asio::any_io_executor where = env_->pool ? env_->pool : asio::any_io_executor(ioc_->get_executor());
    return std::make_shared<Parked>(Self(), asio::prefer(where, asio::execution::outstanding_work.tracked));
  }

  void SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    // A later deadline is seen by the armed timer when it fires; only an earlier one (or the
    // first) re-arms it.
    if (deadline && *deadline < timer_due_ && !ended_ && !no_posts_) {
      timer_due_ = *deadline;
      asio::post(strand_, [self = Self()] { self->ArmReadTimer(); });
    }
  }

  // ---- Closable: the server stops ---------------------------------------------------------

  void Shutdown() override {
    std::lock_guard lock(mu_);
    closing_ = true;
    ClearQueueLocked();
    EndLocked(kClosedConn);
    if (!no_posts_) asio::post(strand_, [self = Self()] { self->CloseSocket(); });
    no_posts_ = true;
  }

  void Fault(const char* why) override {
    // On the strand.
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      EndLocked(why);
    }
    CloseSocket();
  }

 private:
  enum class ParkState : std::uint8_t {
    kNone,
    kAsked,    // OnMessage parked its turn and still runs
    kParked,   // the turn waits for Resume; turn_ stays set, so no other turn starts
    kResumed,  // resumed before OnMessage returned: its turn runs the rest at once
  };

  class Parked final : public ParkedTurn {
   public:
    Parked(std::shared_ptr<SessionImpl> s, asio::any_io_executor work) : s_(std::move(s)), work_(std::move(work)) {}
    ~Parked() override {
      if (!resumed_.exchange(true)) s_->Unpark({}, work_);
    }
    void Resume(std::function<void(WsSession&)> rest) override {
      if (resumed_.exchange(true)) return;
      s_->Unpark(std::move(rest), work_);
    }

   private:
    // Declared first, so destroyed last: the work guard goes while the session (and with it
    // the server's contexts) still lives.
    std::shared_ptr<SessionImpl> s_;
    asio::any_io_executor work_;
    std::atomic<bool> resumed_{false};
  };

  struct Live {
    Live(Next next, const asio::any_io_executor& ex) : ws(std::move(next)), read_timer(ex), write_timer(ex) {}
    websocket::stream<Next> ws;
    asio::steady_timer read_timer;
    asio::steady_timer write_timer;
  };
  struct Out {
    std::string data;  // the message, or a close frame's reason
    bool binary;
    bool close;
    uint16_t code;
  };
  struct Frame {
    std::string data;
    bool binary;
  };

  // ---- strand ----------------------------------------------------------------------------

  void Accept() {
    // A stop that came between the session's start and this turn of the strand has closed the
    // socket and freed the stream already: the handshake never happens.
    if (!live_ || socket_closed_) return UpgradeFailed("websocket: " + std::string(kClosedConn));
    auto& ws = live_->ws;
    ConfigureStream(ws, rbuf_, max_message_);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::ping) return;
      std::shared_ptr<WsHandler> h;
      {
        std::lock_guard lock(mu_);
        h = handler_;
      }
      if (!h) return;
      // Thrown out of here, the exception would unwind Beast's read and, with it, what keeps
      // this session alive: the session would go without its OnEnd.
      try {
        h->OnPing(*this, std::string_view(payload.data(), payload.size()));
      } catch (const std::exception& e) {
        std::lock_guard lock(mu_);
        DropLocked(e.what());
      } catch (...) {
        std::lock_guard lock(mu_);
        DropLocked("unknown exception");
      }
    });
    ++ops_;
    ws.async_accept(req_, [self = Self()](beast::error_code ec) { self->OnAccept(ec); });
  }

  void OnAccept(beast::error_code ec) {
    --ops_;
    BeastRequest().swap(req_);
    if (ec) return UpgradeFailed("websocket: " + ec.message());
    {
      std::lock_guard lock(mu_);
      accepted_ = true;
      turn_ = true;
      PostTurnLocked();
    }
    StartRead();
    ArmReadTimer();
  }

  // The handler hears of the session's end once, whichever way the handshake failed.
  void UpgradeFailed(const std::string& why) {
    std::shared_ptr<WsHandler> h;
    {
      std::lock_guard lock(mu_);
      h = std::move(handler_);
      closing_ = ended_ = end_called_ = true;
      gone_ = true;
    }
    CloseSocket();
    if (h) h->OnUpgradeFailed(why);
  }

  void StartRead() {
    if (!live_ || reading_ || socket_closed_) return;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
    }
    reading_ = true;
    ++ops_;
    live_->ws.async_read(rbuf_, [self = Self()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    --ops_;
    reading_ = false;
    if (ec) {
      EndReading(ErrorText(ec));
      rbuf_.clear();
      rbuf_.shrink_to_fit();
      MaybeFree();
      return;
    }
    auto bufs = rbuf_.data();
    Frame f{std::string(static_cast<const char*>(bufs.data()), bufs.size()), live_->ws.got_binary()};
    rbuf_.consume(rbuf_.size());
    // Idle connections keep no large buffer from an earlier big message.
    if (rbuf_.capacity() > kKeepBytes) rbuf_.shrink_to_fit();
    bool more;
    {
      std::lock_guard lock(mu_);
      if (ended_) return MaybeFree();  // timed out while the message came: it is not handed over
      frames_.push_back(std::move(f));
      KickTurnLocked();
      more = frames_.size() < kReadAhead;
      if (!more) read_paused_ = true;
    }
    if (more) StartRead();
  }

  std::string ErrorText(beast::error_code ec) {
    // A close frame that came is what ended the read, also when the teardown after it failed.
    if (live_ && (ec == websocket::error::closed || live_->ws.reason().code != websocket::close_code::none)) {
      return CloseText(live_->ws.reason());
    }
    if (socket_closed_ && ec == asio::error::operation_aborted) return kClosedConn;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return "websocket: close 1006 (abnormal closure): unexpected EOF";
    }
    return ec.message();
  }

  void EndReading(const std::string& why) {
    {
      std::lock_guard lock(mu_);
      EndLocked(why);
    }
    if (live_) live_->read_timer.cancel();
  }

  // (Re)arms the deadline timer for the current deadline when it is earlier than the armed one.
  void ArmReadTimer() {
    if (!live_ || socket_closed_) return;
    std::optional<Clock::time_point> d;
    {
      std::lock_guard lock(mu_);
      d = ended_ ? std::nullopt : deadline_;
      if (!d) {
        timer_due_ = Clock::time_point::max();
        return;  // an armed timer finds no deadline when it fires
      }
      if (read_timer_armed_ && read_timer_at_ <= *d) return;
      timer_due_ = *d;
    }
    read_timer_armed_ = true;
    read_timer_at_ = *d;
    ++ops_;
    live_->read_timer.expires_at(*d);  // an earlier wait ends as aborted
    live_->read_timer.async_wait([self = Self(), at = *d](beast::error_code ec) { self->OnReadTimer(ec, at); });
  }

  void OnReadTimer(beast::error_code ec, Clock::time_point at) {
    --ops_;
    if (ec || at != read_timer_at_ || !read_timer_armed_) return MaybeFree();  // superseded or cancelled
    read_timer_armed_ = false;
    if (socket_closed_) return MaybeFree();
    bool expired;
    {
      std::lock_guard lock(mu_);
      expired = deadline_ && Clock::now() >= *deadline_;
      timer_due_ = Clock::time_point::max();
    }
    // Beast's read stays pending (cancelling it would fail the whole stream), so that a last
    // frame still goes out.
    if (expired) {
      EndReading(kTimeout);
    } else {
      ArmReadTimer();
    }
  }

  void Flush() {
    if (!live_ || writing_ || socket_closed_) return;
    Out* next = nullptr;
    bool close = false;
    {
      std::lock_guard lock(mu_);
      if (out_.empty()) {
        flush_scheduled_ = false;
        close = drain_close_;
      } else {
        // The front stays in place while others push behind it.
        next = &out_.front();
        in_flight_ = true;
      }
    }
    if (!next) {
      if (close) CloseSocket();
      return;
    }
    writing_ = true;
    write_started_ = Clock::now();
    ++ops_;
    auto& ws = live_->ws;
    if (next->close) {
      websocket::close_reason reason;
      reason.code = next->code;
      reason.reason = next->data;
      ws.async_close(reason, [self = Self()](beast::error_code ec) {
        self->close_sent_at_ = Clock::now();
        self->close_sent_ = true;
        self->OnWritten(ec);
        // The peer's answer is waited for at most the write time-out.
        self->ArmWriteTimer();
      });
    } else {
      ws.binary(next->binary);
      ws.async_write(asio::buffer(next->data), [self = Self()](beast::error_code ec, std::size_t) { self->OnWritten(ec); });
    }
    ArmWriteTimer();
  }

  void OnWritten(beast::error_code ec) {
    --ops_;
    writing_ = false;
    {
      std::lock_guard lock(mu_);
      in_flight_ = false;
      if (!out_.empty()) {
        if (!out_.front().close) out_bytes_ -= out_.front().data.size();
        out_.pop_front();
      }
    }
    if (ec) {
      // The connection failed: reading ends too, and nothing more goes out.
      {
        std::lock_guard lock(mu_);
        closing_ = true;
        ClearQueueLocked();
        EndLocked(ErrorText(ec));
      }
      CloseSocket();
      return;
    }
    Flush();
  }

  // One timer bounds the write in flight and the wait for the answer to our close frame. It is
  // armed once per time-out period while they last, not once per write.
  void ArmWriteTimer() {
    if (write_timer_armed_ || !live_ || socket_closed_) return;
    Clock::time_point due;
    if (writing_) {
      due = write_started_ + env_->write_timeout;
    } else if (close_sent_) {
      due = close_sent_at_ + env_->write_timeout;
    } else {
      return;
    }
    write_timer_armed_ = true;
    ++ops_;
    live_->write_timer.expires_at(due);
    live_->write_timer.async_wait([self = Self()](beast::error_code ec) {
      --self->ops_;
      self->write_timer_armed_ = false;
      if (ec || self->socket_closed_) return self->MaybeFree();
      auto now = Clock::now();
      auto limit = self->env_->write_timeout;
      bool stuck = (self->writing_ && now - self->write_started_ >= limit) ||
                   (self->close_sent_ && now - self->close_sent_at_ >= limit);
      if (stuck) {
        {
          std::lock_guard lock(self->mu_);
          self->closing_ = true;
          self->EndLocked(kTimeout);
        }
        return self->CloseSocket();
      }
      self->ArmWriteTimer();
    });
  }

  void CloseSocket() {
    if (!live_ || socket_closed_) return MaybeFree();
    socket_closed_ = true;
    beast::error_code ec;
    auto& s = beast::get_lowest_layer(live_->ws);
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    s.close();
    live_->read_timer.cancel();
    live_->write_timer.cancel();
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      EndLocked(kClosedConn);
      ClearQueueLocked();
    }
    MaybeFree();
  }

  // The stream and timers go on the strand once nothing of theirs is pending.
  void MaybeFree() {
    if (!socket_closed_ || ops_ != 0 || !live_) return;
    live_.reset();
    rbuf_.clear();
    rbuf_.shrink_to_fit();
    Uncount();
  }

  // ---- session workers ---------------------------------------------------------------------

  void Turn() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!opened_) {
        opened_ = true;
        auto h = handler_;
        lock.unlock();
        if (h) h->OnOpen(*this);
        lock.lock();
        continue;
      }
      if (!frames_.empty() && !closing_) {
        Frame f = std::move(frames_.front());
        frames_.pop_front();
        if (read_paused_ && !ended_ && !no_posts_) {
          read_paused_ = false;
          asio::post(strand_, [self = Self()] { self->StartRead(); });
        }
        auto h = handler_;
        in_message_ = true;
        lock.unlock();
        if (h) h->OnMessage(*this, f.data, f.binary);
        f = Frame{};
        lock.lock();
        in_message_ = false;
        if (park_ == ParkState::kAsked) {
          // The turn goes on when it is resumed, on a session worker; nothing waits for it here.
          park_ = ParkState::kParked;
          return;
        }
        if (park_ == ParkState::kResumed) {
          park_ = ParkState::kNone;
          auto rest = std::move(parked_rest_);
          lock.unlock();
          RunRest(rest);
          lock.lock();
        }
        continue;
      }
      frames_.clear();
      if (ended_ && !end_called_) {
        end_called_ = true;
        std::shared_ptr<WsHandler> h = std::move(handler_);
        std::string why = why_;
        lock.unlock();
        if (h) h->OnEnd(*this, why);
        // The handler may hold this session: dropping it here ends that cycle.
        h.reset();
        Close();
        lock.lock();
        continue;
      }
      turn_ = false;
      return;
    }
  }

  // Any thread: the parked turn goes on.
  void Unpark(std::function<void(WsSession&)> rest, const asio::any_io_executor& work) {
    std::lock_guard lock(mu_);
    if (park_ == ParkState::kAsked) {
      park_ = ParkState::kResumed;
      parked_rest_ = std::move(rest);
      return;
    }
    park_ = ParkState::kNone;
    asio::post(work, [self = Self(), rest = std::move(rest)] {
      self->RunRest(rest);
      self->Turn();
    });
  }

  void RunRest(const std::function<void(WsSession&)>& rest) {
    if (!rest) return;
    std::shared_ptr<WsHandler> h;
    {
      std::lock_guard lock(mu_);
      h = handler_;  // the handler lives as long as its call, as in Turn
    }
    try {
      rest(*this);
    } catch (...) {
      Close();
    }
  }

  // ---- under mu_ ---------------------------------------------------------------------------

  void KickTurnLocked() {
    if (turn_ || !accepted_ || no_posts_) return;
    turn_ = true;
    PostTurnLocked();
  }

  // A message's turn runs on the I/O thread that read it, right after the read; otherwise (and
  // for the last turns of a closing session, which must still run once the I/O threads have
  // ended) on the pool. A turn queued behind one that runs long is taken by the server's watcher
  // and goes to the pool too.
  void PostTurnLocked() {
    IoLane* lane = tl_io_lane;
    if (!closing_ && env_->io_inline && lane && lane->ioc == ioc_) {
      // Deferred: it queues on this thread's own list, so the thread that read the message runs
      // it next, and no other thread is woken for it.
      asio::defer(ioc_->get_executor(), [self = Self(), lane] {
        if (tl_io_lane != lane) return self->PostToPool();
        struct Mark {
          IoLane* lane;
          ~Mark() { lane->turn_since.store(0, std::memory_order_release); }
        } mark{lane};
        lane->turn_since.store(IoLane::Now(), std::memory_order_release);
        lane->turns_begun.store(lane->turns_begun.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        self->Turn();
      });
      return;
    }
    PostToPool();
  }

  void PostToPool() {
    // Without session threads, turns run on the connection's own I/O thread.
    if (env_->pool) {
      asio::post(env_->pool, [self = Self()] { self->Turn(); });
    } else {
      asio::post(ioc_->get_executor(), [self = Self()] { self->Turn(); });
    }
  }

  void KickWriterLocked() {
    if (flush_scheduled_ || no_posts_) return;
    flush_scheduled_ = true;
    // A reply from a turn on an I/O thread goes out from that same thread once the turn ends.
    asio::defer(strand_, [self = Self()] { self->Flush(); });
  }

  // Drops the queued messages but the one being written: the socket writes from its bytes until
  // its completion comes.
  void ClearQueueLocked() {
    std::size_t keep = in_flight_ && !out_.empty() ? 1 : 0;
    out_.resize(keep);
    out_bytes_ = keep && !out_.front().close ? out_.front().data.size() : 0;
  }

  // Reading ends: the handler's OnEnd comes once the running call returns.
  void EndLocked(const std::string& why) {
    gone_ = true;
    if (ended_) return;
    ended_ = true;
    why_ = why;
    if (!end_called_) KickTurnLocked();
  }

  // The peer does not take its messages: the connection goes at once.
  void DropLocked(const char* why) {
    closing_ = true;
    ClearQueueLocked();
    EndLocked(why);
    if (!no_posts_) asio::post(strand_, [self = Self()] { self->CloseSocket(); });
  }

  std::atomic<bool> counted_{true};

 public:
  void Disown() {
    std::lock_guard lock(mu_);
    handler_.reset();
  }

  void Uncount() {
    if (!counted_.exchange(false)) return;
    env_->live.fetch_sub(1);
  }

 private:
  // First, so destroyed last: the stream and the timers need the server's I/O context.
  std::shared_ptr<void> keep_alive_;
  asio::any_io_executor strand_;
  asio::io_context* ioc_;  // the context of the connection's I/O thread
  std::shared_ptr<SessionEnv> env_;
  std::shared_ptr<Registry> registry_;
  BeastRequest req_;  // the handshake's request, until it is answered
  const std::size_t max_message_;

  // Strand only.
  std::optional<Live> live_;
  beast::flat_buffer rbuf_;
  int ops_ = 0;  // operations of the stream and timers not yet completed
  bool reading_ = false;
  bool writing_ = false;
  bool socket_closed_ = false;
  bool read_timer_armed_ = false;
  Clock::time_point read_timer_at_{};
  bool write_timer_armed_ = false;
  Clock::time_point write_started_{};
  bool close_sent_ = false;
  Clock::time_point close_sent_at_{};

  // Guarded by mu_.
  std::mutex mu_;
  std::shared_ptr<WsHandler> handler_;
  std::deque<Frame> frames_;
  std::deque<Out> out_;  // pushing and popping at the ends leaves the message in flight in place
  std::size_t out_bytes_ = 0;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point timer_due_ = Clock::time_point::max();
  std::string why_;
  bool accepted_ = false;
  bool opened_ = false;
  bool turn_ = false;           // a Turn is posted or running
  bool read_paused_ = false;    // kReadAhead messages wait: the strand reads again once one is taken
  bool ended_ = false;          // reading has ended
  bool end_called_ = false;
  bool closing_ = false;        // no more messages go out or are handed over
  bool close_queued_ = false;
  bool drain_close_ = false;    // close the socket once the queue is sent
  bool flush_scheduled_ = false;
  bool in_flight_ = false;      // the front of out_ is being written
  bool no_posts_ = false;       // the server stops: nothing more goes to the strand from outside
  bool in_message_ = false;     // OnMessage runs
  ParkState park_ = ParkState::kNone;
  std::function<void(WsSession&)> parked_rest_;  // kResumed: what the turn runs next
};

template <class Next>
utils::Result<void> StartOn(Next&& next, Connection& conn, std::string remote, std::shared_ptr<WsHandler> handler) {
  auto registry = conn.ConnectionRegistry();
  std::shared_ptr<SessionImpl<std::decay_t<Next>>> impl;
  auto make = [&] {
    impl = std::make_shared<SessionImpl<std::decay_t<Next>>>(std::move(next), std::move(remote), conn.Raw(),
                                                             conn.Sessions(), registry, conn.KeepAlive(),
                                                             conn.MaxMessageBytes(), std::move(handler));
  };
  // Made, registered and started with the context in use: this may run on a worker while a
  // stopping server shuts the context down.
  Registry::ContextUse use(registry);
  if (!registry->WhileOpen(make) || !registry->Add(impl)) {
    if (impl) {
      // The caller hears of the failure from the result, not from the handler too.
      impl->Disown();
      impl->Uncount();
    } else {
      conn.Sessions()->live.fetch_sub(1);
    }
    return Failed("the server is stopping");
  }
  conn.Faults()->Set(impl);
  impl->Start();
  return utils::Ok();
}

}  // namespace

utils::Result<void> UpgradeSession(Request& req, Response& res, const OriginCheck& check_origin,
                                   std::shared_ptr<WsHandler> handler) {
  if (auto checked = CheckUpgrade(req, res, check_origin); !checked.ok()) return checked;
  auto conn = req.connection;
  if (!conn) return RefuseUpgrade(res, 500, "websocket: the connection cannot be taken over");
  auto env = conn->Sessions();
  // Counted from here; a session gives its place back when its socket is gone.
  if (env->live.fetch_add(1) >= env->max_sessions) {
    env->live.fetch_sub(1);
    return RefuseUpgrade(res, 503, "websocket: too many connections");
  }
  TakenStream taken{conn->ConnectionRegistry(), {}};
  if (!conn->Take(taken.stream)) {
    env->live.fetch_sub(1);
    return RefuseUpgrade(res, 500, "websocket: the connection cannot be taken over");
  }
  utils::Result<void> started = Failed("websocket: the connection cannot be taken over");
  if (auto* plain = std::get_if<PlainStream>(&taken.stream)) {
    started = StartOn(std::move(*plain), *conn, req.remote_address, std::move(handler));
  } else if (auto* tls = std::get_if<TlsStream>(&taken.stream)) {
    started = StartOn(std::move(*tls), *conn, req.remote_address, std::move(handler));
  } else {
    env->live.fetch_sub(1);
  }
  if (!started.ok()) return Failed("websocket: " + started.error().Message());
  return started;
}

}  // namespace net
