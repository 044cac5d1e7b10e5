// The HTTP server: accept loop, per-connection sessions over TCP or TLS, hand-off of requests to
// a bounded pool of worker threads, and TLS settings. One of the few files that instantiate Beast.
#include "net/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "net/detail/beast.hpp"
#include "net/dump.hpp"
#include "net/file_reply.hpp"
#include "net/thread.hpp"
#include "utils/allocator.hpp"

namespace net {

using namespace detail;

// An I/O context whose pending handlers can be dropped once its threads are gone: they hold
// connections, which hold the server state, which holds the context.
struct DroppableContext : asio::io_context {
  using asio::io_context::shutdown;
};

// Threads for handlers that may block: started when no worker is idle, up to a maximum, and
// ending after a while without work. Requests beyond the busy workers wait in a bounded queue;
// past it they are refused, so that a flood of slow requests cannot start threads without end
// or hold memory without end.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  WorkerPool(std::size_t max_workers, std::size_t max_queue)
      : max_workers_(std::max<std::size_t>(max_workers, 1)), max_queue_(max_queue) {}

  // False, and the task dropped, when every worker is busy and the queue is full, or after Stop.
  bool Submit(std::function<void()>& task) {
    bool spawn = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      if (tasks_.size() < idle_) {
        tasks_.push_back(std::move(task));
        cv_.notify_one();
        return true;
      }
      if (workers_ < max_workers_) {
        // Counted idle from now: the task is that worker's, not one waiting in the queue.
        ++workers_;
        ++idle_;
        spawn = true;
      } else if (tasks_.size() - idle_ >= max_queue_) {
        return false;
      }
      tasks_.push_back(std::move(task));
    }
    if (spawn) {
      // Handler threads get a full-size stack: handlers run database and GraphQL work.
      if (!StartThread([self = shared_from_this()] { self->Loop(); }, 8 * 1024 * 1024).ok()) {
        // No new thread: the task waits for a busy worker to come free.
        std::lock_guard lock(mu_);
        --workers_;
        --idle_;
        if (workers_ == 0) {
          // ...unless there is none: it is refused rather than left waiting for ever.
          tasks_.pop_back();
          return false;
        }
      }
    }
    return true;
  }

  // Drops the waiting tasks and lets the idle workers end; running handlers finish.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(tasks_);
      cv_.notify_all();
    }
  }

 private:
  void Loop() {
    // Counted idle by whoever started this worker.
    std::unique_lock lock(mu_);
    while (true) {
      bool got = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopped_ || !tasks_.empty(); });
      --idle_;
      if (!got || tasks_.empty()) break;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // drop captured state outside the lock
      lock.lock();
      ++idle_;
    }
    --workers_;
  }

  const std::size_t max_workers_;
  const std::size_t max_queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::size_t workers_ = 0;
  bool stopped_ = false;
};

// Set on the threads that run a server's I/O loop.
thread_local bool tls_in_io_loop = false;
// Set on a server's watcher thread.
thread_local bool tl_watching = false;

struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions opts;
  HandlerFunc handler;        // when built from a handler: every request goes to a worker
  const Router* router = nullptr;  // when built from a router: its routes say where they run
  std::shared_ptr<WorkerPool> pool;
  // The first I/O thread's context; it also runs the acceptor and the server's timers.
  DroppableContext ioc;
  // The other I/O threads' contexts, one each.
  std::vector<std::unique_ptr<DroppableContext>> more_iocs;
  // One per I/O thread, the first for `ioc`.
  std::vector<std::unique_ptr<IoLane>> lanes;
  std::size_t next_lane = 0;  // accept strand only
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer retry{accept_strand};
  asio::steady_timer heap_tick{accept_strand};
  std::optional<asio::ssl::context> ssl;
  std::string alpn_wire;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  // Stands in for an I/O thread whose turn runs long (see Watch).
  std::thread watcher;
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool watch_stop = false;  // guarded by watch_mu
  // Stop ran on the watcher, inside a context's handlers: the watcher finishes once out of them.
  std::atomic<bool> finish_on_watch{false};
  std::mutex mu;
  bool listening = false;
  bool serving = false;
  bool stopped = false;
  std::string failure;
  // Why the contexts could not all be made (no descriptor left for a reactor): Listen says so,
  // and the start fails like any other that cannot serve.
  std::string unmade;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> loops{0};
  std::atomic<bool> finished{false};
  // Descriptors: new connections numbered from `reserve_from` on are refused (see Server).
  std::size_t reserve_from = SIZE_MAX;
  int spare_fd = -1;  // given up to clear the listen queue when no descriptor is left

  ~State() {
    StopWatcher();
    if (spare_fd >= 0) ::close(spare_fd);
  }
  // WebSocket sessions: their handlers run on these threads of their own context (or on the I/O
  // threads when there are none). The context is shut down only after its threads are joined
  // and, with the I/O context, once both have no thread left.
  std::shared_ptr<SessionEnv> sessions = std::make_shared<SessionEnv>();
  asio::io_context session_ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> session_work;
  std::vector<std::thread> session_threads;
  bool sessions_done = false;  // guarded by mu; the session threads are joined

  utils::Result<void> Listen();
  // Listens, starts accepting and runs the I/O loop on that many threads of its own.
  utils::Result<void> Begin(int background_threads);
  void Finish() {
    if (finished.exchange(true)) return;
    // Not while another thread uses the context (a worker making or dropping a WebSocket, a
    // session thread writing): see Registry::ContextUse.
    StopWatcher();
    registry->ShutDownContext([this] {
      ioc.shutdown();
      for (auto& c : more_iocs) c->shutdown();
    });
  }
  void StopAll() {
    ioc.stop();
    for (auto& c : more_iocs) c->stop();
  }
  void StopWatcher() {
    {
      std::lock_guard lock(watch_mu);
      watch_stop = true;
    }
    watch_cv.notify_all();
    if (!watcher.joinable()) return;
    if (watcher.get_id() == std::this_thread::get_id()) {
      watcher.detach();
    } else {
      watcher.join();
    }
  }
  void Watch();
  utils::Result<void> SetUpTls();
  void DoAccept();
  void TickHeap();
  void RunLoop(IoLane& lane);
};

namespace {

bool TransferEncodingOk(const http::fields& h) {
  std::vector<std::string_view> values;
  for (auto [it, end] = h.equal_range(http::field::transfer_encoding); it != end; ++it) values.push_back(it->value());
  return TransferCodingsOk(values);
}

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr std::chrono::milliseconds kRefusedWait{2000};
// What is read and dropped of a body after its request was answered without it.
constexpr std::chrono::milliseconds kDrainWait{2000};
constexpr std::size_t kDrainLimit = 8 << 20;

// The pool of the server whose inline handler runs on this thread, if one does.
thread_local WorkerPool* tl_inline_pool = nullptr;

// Follows the chunked framing of a body over its raw bytes to refuse chunk sizes written with
// more digits than any 64-bit size needs (runs of leading zeros), which some front proxies
// read differently from us. Stops at the last chunk; the parser checks everything else.
class ChunkScan {
 public:
  // False once a chunk size is refused.
  bool Feed(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && state_ != kDone) {
      char c = p[i];
      switch (state_) {
        case kSize: {
          int v = HexDigit(c);
          if (v < 0) {
            state_ = kLine;
            break;
          }
          if (++digits_ > 16) return false;
          size_ = size_ * 16 + static_cast<std::uint64_t>(v);
          ++i;
          break;
        }
        case kLine:  // extensions and the line end
          ++i;
          if (c == '\n') {
            left_ = size_;
            state_ = size_ == 0 ? kDone : kData;
            size_ = 0;
            digits_ = 0;
          }
          break;
        case kData: {
          std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - i));
          i += take;
          left_ -= take;
          if (left_ == 0) state_ = kDataEnd;
          break;
        }
        case kDataEnd:  // the line end after a chunk's data
          ++i;
          if (c == '\n') state_ = kSize;
          break;
        case kDone:
          break;
      }
    }
    return true;
  }

 private:
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  enum State { kSize, kLine, kData, kDataEnd, kDone } state_ = kSize;
  int digits_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t left_ = 0;
};

// One request on its way: read, routed, through its middleware and to its handler.
struct Pending {
  Request req;
  Response res;
  Dispatch route;
  bool two_steps = false;  // its middleware may run before its body is read
  std::atomic<bool> client_gone{false};
};

// How often the connection of a request whose handler runs on a worker is looked at.
constexpr std::chrono::milliseconds kPeerCheck{200};

enum class Step { kWhole, kMiddleware, kHandler };

template <class Stream>
class Session final : public Connection, public Closable, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<Server::State> state, Stream stream, std::string remote, std::shared_ptr<FaultSink> faults)
      : state_(std::move(state)),
        strand_(stream.get_executor()),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        faults_(std::move(faults)) {}

  ~Session() override {
    // Held until the members below, the socket among them, are gone.
    context_use_ = Registry::ContextUse(state_->registry);
    state_->registry->Remove(this);
  }

  // Past the descriptor reserve: the request is answered 503 as soon as its headers are in.
  void Refuse() { refuse_ = true; }

  void Start() {
    // A server that stops does not take new connections; this one closes as it goes.
    if (!state_->registry->Add(this->shared_from_this())) return;
    faults_->Set(this->weak_from_this());
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->Begin(); });
  }

  // On a worker thread, while a stop may close the socket on the strand: the lock keeps the two
  // apart, and a stop under way keeps the socket here, where it is closed.
  bool Take(AnyStream& out) override {
    std::unique_lock lock(take_mu_);
    // A look at the peer that writes to it (see Peer) ends first: the stream is not moved
    // while a write on it is under way. It ends on the strand, or the stop closes the socket.
    while (probing_ && !state_->stopping) probed_cv_.wait_for(lock, std::chrono::milliseconds(50));
    if (taken_ || state_->stopping) return false;
    taken_ = true;
    // Moving the socket and its timer touches the I/O context's lists.
    Registry::ContextUse use(state_->registry);
    out.template emplace<Stream>(std::move(stream_));
    return true;
  }
  const BeastRequest& Raw() const override { return raw_; }
  std::shared_ptr<Registry> ConnectionRegistry() const override { return state_->registry; }
  std::shared_ptr<void> KeepAlive() const override { return state_; }
  std::shared_ptr<FaultSink> Faults() const override { return faults_; }
  std::size_t MaxMessageBytes() const override { return state_->opts.max_message_bytes; }
  std::shared_ptr<SessionEnv> Sessions() const override { return state_->sessions; }

  void Shutdown() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      std::lock_guard lock(self->take_mu_);
      self->CloseSocket();
    });
  }

 private:
  void Begin() {
    if constexpr (kIsTls<Stream>) {
      SetTimeout(HeaderTimeout(state_->opts.read_timeout));
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->CloseSocket();
                                self->DoRead();
                              });
    } else {
      DoRead();
    }
  }

  void SetTimeout(std::chrono::milliseconds d) {
    if (d.count() > 0) {
      beast::get_lowest_layer(stream_).expires_after(d);
    } else {
      beast::get_lowest_layer(stream_).expires_never();
    }
  }

  // The shorter of `other` and the header time-out, zero counting as none.
  std::chrono::milliseconds HeaderTimeout(std::chrono::milliseconds other) const {
    auto h = state_->opts.header_timeout;
    if (h.count() <= 0) return other;
    return other.count() > 0 && other < h ? other : h;
  }

  void DoRead() {
    if (state_->stopping) return CloseSocket();
    parser_.emplace();
    // Routes declare their own limits, applied once the request is routed.
    parser_->body_limit(boost::none);
    parser_->header_limit(kHeaderLimit);
    parser_->eager(false);
    scanned_ = 0;
    auto wait = HeaderTimeout(state_->opts.idle_timeout.count() > 0 ? state_->opts.idle_timeout
                                                                      : state_->opts.read_timeout);
    // A refused connection holds one of the last descriptors: it gets little time.
    if (refuse_ && (wait.count() <= 0 || wait > kRefusedWait)) wait = kRefusedWait;
    SetTimeout(wait);
    ReadHeader();
  }

  // The headers are parsed only once they are all in, so that their raw bytes can be checked
  // for what the parser would quietly accept.
  void ReadHeader() {
    std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    std::size_t end = have.find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
      scanned_ = have.size();
      // The headers must fit the read buffer whole.
      std::size_t room = std::min<std::size_t>(buffer_.max_size() - buffer_.size(), kHeaderLimit - std::min(kHeaderLimit, have.size()));
      if (room == 0) return ReplyError(400, "Bad Request");
      stream_.async_read_some(buffer_.prepare(room), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
        if (ec) return self->CloseSocket();  // ended, failed or timed out before a whole request
        self->buffer_.commit(n);
        self->ReadHeader();
      });
      return;
    }
    scanned_ = 0;
    std::string_view header = have.substr(0, end + 4);
    // Obsolete line folding: a line of the header section that starts with a blank continues
    // the one before. Front proxies disagree on it, so a request that uses it is refused.
    for (std::size_t at = header.find("\r\n"); at != std::string_view::npos && at + 2 < header.size();
         at = header.find("\r\n", at + 2)) {
      if (header[at + 2] == ' ' || header[at + 2] == '\t') return ReplyError(400, "Bad Request");
    }
    beast::error_code ec;
    std::size_t used = parser_->put(asio::buffer(header.data(), header.size()), ec);
    buffer_.consume(used);
    if (ec || !parser_->is_header_done()) return OnReadError(ec ? ec : http::error::bad_method);
    OnHeader();
  }

  void OnHeader() {
    if (refuse_) return ReplyError(503, "Service Unavailable");
    const auto& h = parser_->get();
    // A body in a coding other than a final "chunked" has no length we can find: reading it as
    // no body would take its bytes for the next request.
    if (!TransferEncodingOk(h)) return ReplyError(400, "Bad Request");

    auto p = std::make_shared<Pending>();
    Request& req = p->req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    std::string_view target = h.target();
    size_t q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    if (raw_path.empty() || raw_path[0] != '/') return ReplyError(400, "Bad Request");
    auto path = PercentDecode(raw_path, false);
    if (!path) return ReplyError(400, "Bad Request");
    req.path = std::move(*path);
    for (const auto& f : h) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.remote_address = remote_;
    req.local_port = state_->port;
    keep_alive_ = h.keep_alive();
    version_ = h.version();
    head_ = h.method() == http::verb::head;
    p->route = Dispatch{&state_->handler, Runs::kOnWorker, &state_->handler, BodyRule::kDefault, 0};
    if (state_->router != nullptr) p->route = state_->router->Route(req);
    // Served by a bare handler, a request has no middleware of its own to run first.
    p->two_steps = state_->router != nullptr;

    if (parser_->is_done()) return Serve(std::move(p), Step::kWhole);

    // A body follows: the route says how much of one it takes, and for how long.
    std::size_t limit = state_->opts.body_limit;
    std::chrono::milliseconds bound = state_->opts.body_timeout;
    switch (p->route.body) {
      case BodyRule::kNone: limit = 0; break;
      case BodyRule::kDefault: break;
      case BodyRule::kLimit: limit = p->route.body_limit; break;
      case BodyRule::kUpload:
        limit = state_->opts.upload_limit;
        bound = state_->opts.upload_timeout;
        break;
      case BodyRule::kIgnored: limit = SIZE_MAX; break;  // never read
    }
    if (auto length = parser_->content_length(); length && *length > limit) {
      return ReplyError(413, "Request Entity Too Large");
    }
    if (p->route.body == BodyRule::kNone) return ReplyError(413, "Request Entity Too Large");
    if (limit != SIZE_MAX) parser_->body_limit(limit);
    parser_->eager(true);
    chunks_ = ChunkScan{};
    if (state_->opts.read_timeout.count() > 0 && (bound.count() <= 0 || state_->opts.read_timeout < bound)) {
      bound = state_->opts.read_timeout;
    }
    SetTimeout(bound);
    pending_ = std::move(p);
    middleware_ran_ = false;
    expect_continue_ = beast::iequals(h[http::field::expect], "100-continue");
    // The writers answer without the body; with "Expect: 100-continue" the client sends it only
    // once asked, which happens after the middleware let the request through.
    if (pending_->route.body == BodyRule::kIgnored || (expect_continue_ && pending_->two_steps)) {
      return RunMiddleware();
    }
    if (expect_continue_) return SendContinue();
    ReadBody();
  }

  void SendContinue() {
    expect_continue_ = false;
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
    http::async_write(stream_, *cont, [self = this->shared_from_this(), cont](beast::error_code ec, size_t) {
      if (ec) return self->CloseSocket();
      self->ReadBody();
    });
  }

  // Parses what is buffered and reads more, until the body is in or, before the middleware has
  // run, until its first few KiB are.
  void ReadBody() {
    // Chunk-size lines are checked on the raw bytes, before the parser reads them.
    if (buffer_.size() > scanned_) {
      if (parser_->chunked() &&
          !chunks_.Feed(static_cast<const char*>(buffer_.data().data()) + scanned_, buffer_.size() - scanned_)) {
        return ReplyError(400, "Bad Request");
      }
      scanned_ = buffer_.size();
    }
    while (buffer_.size() > 0 && !parser_->is_done()) {
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      scanned_ -= used;
      if (ec == http::error::need_more) break;
      if (ec) return OnReadError(ec);
      if (used == 0) break;
    }
    if (parser_->is_done()) return BodyDone();
    if (!middleware_ran_ && pending_->two_steps && parser_->get().body().size() >= kDumpBodyBytes) {
      return RunMiddleware();
    }
    std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return ReplyError(400, "Bad Request");  // a framing line longer than the buffer
    stream_.async_read_some(buffer_.prepare(room), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      // Also past the time bound, where the stream has closed the socket already.
      if (ec) return self->CloseSocket();
      self->buffer_.commit(n);
      self->ReadBody();
    });
  }

  void BodyDone() {
    auto p = std::move(pending_);
    raw_ = parser_->release();
    parser_.reset();
    p->req.body = std::move(raw_.body());
    raw_.body().clear();
    // Keep at most a small read buffer while the handler runs or the connection idles.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    if (!middleware_ran_) return Serve(std::move(p), Step::kWhole);
    p->req.body_pending = false;
    Serve(std::move(p), Step::kHandler);
  }

  // The route's middleware on the headers and the body read so far.
  void RunMiddleware() {
    middleware_ran_ = true;
    pending_->req.body = parser_->get().body();
    pending_->req.body_pending = true;
    Serve(pending_, Step::kMiddleware);
  }

  // After the middleware, on the strand: the body is read when the chain got to the handler;
  // otherwise the middleware answered, and the connection closes, its body unread.
  void AfterMiddleware(Response& res) {
    if (taken_) return;
    if (!pending_->req.handler_reached) {
      pending_.reset();
      keep_alive_ = false;
      return Reply(res);
    }
    pending_->req.body.clear();
    pending_->req.body.shrink_to_fit();
    if (expect_continue_) return SendContinue();
    ReadBody();
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) return ReplyError(413, "Request Entity Too Large");
    // A malformed request gets 400; a connection that just ends or fails is closed.
    bool parse_error = &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (!parse_error) return CloseSocket();
    ReplyError(400, "Bad Request");
  }

  // Runs one step of a request where its route runs. kWhole and kHandler end in the reply;
  // kMiddleware in AfterMiddleware.
  void Serve(std::shared_ptr<Pending> p, Step step) {
    if (step == Step::kWhole && parser_) {
      raw_ = parser_->release();
      parser_.reset();
      if (buffer_.size() == 0) buffer_.shrink_to_fit();
    }
    const HandlerFunc* handler = step == Step::kHandler ? p->route.inner : p->route.handler;
    if (step != Step::kMiddleware) SetTimeout(std::chrono::milliseconds(0));
    if (p->route.runs == Runs::kInline) {
      p->req.connection = std::static_pointer_cast<Connection>(this->shared_from_this());
      RunInline(*handler, p->req, p->res);
      p->req.connection.reset();
      if (step == Step::kMiddleware) return AfterMiddleware(p->res);
      return Reply(p->res);
    }
    // The request holds its connection only while its handler runs: a task dropped unrun must
    // not keep the session alive through the request it keeps.
    std::function<void()> task = [self = this->shared_from_this(), p, handler, step]() mutable {
      p->req.connection = std::static_pointer_cast<Connection>(self);
      Run(*handler, p->req, p->res);
      p->req.connection.reset();
      if (self->taken_) return;
      Registry::ContextUse use(self->state_->registry);
      asio::post(self->strand_, [self, p, step] {
        self->StopWatch();
        // Held weakly while it waits: a write dropped unrun at a stop must not keep the session.
        self->AfterProbe([weak = self->weak_from_this(), p, step] {
          auto self = weak.lock();
          if (!self) return;
          if (step == Step::kMiddleware) return self->AfterMiddleware(p->res);
          self->Reply(p->res);
        });
      });
    };
    p->req.client_gone = &p->client_gone;
    WatchPeer(p);
    if (!state_->pool->Submit(task)) {
      StopWatch();
      ReplyError(503, "Service Unavailable");
    }
  }

  // Looks at the connection of a request whose handler runs until the handler is done (StopWatch)
  // or the client has gone. On the strand.
  //
  // A client is gone once its connection is reset or a write to it fails, not when its FIN
  // comes: a client that sent its request and shut its sending side (as `nc -N` does) waits for
  // the reply. A FIN alone cannot tell that half-close from a client that closed for good; a
  // write can: a socket its program closed answers data with a reset. So the first FIN seen
  // gets an interim "100 Continue", which HTTP/1.1 clients skip; a client that closed resets
  // the connection and the next look sees it. An HTTP/1.0 client must not get an interim
  // answer: it counts as gone only once its connection is reset.
  void WatchPeer(const std::shared_ptr<Pending>& p) {
    watched_ = p.get();
    if (!watch_) watch_.emplace(strand_);
    watch_->expires_after(kPeerCheck);
    watch_->async_wait([self = this->shared_from_this(), p](beast::error_code ec) {
      if (ec || self->watched_ != p.get()) return;
      switch (self->Peer()) {
        case PeerState::kThere:
          return self->WatchPeer(p);
        case PeerState::kHalfClosed:
          self->Probe(p);
          return self->WatchPeer(p);
        case PeerState::kGone:
          p->client_gone = true;
          break;
        case PeerState::kNotOurs:
          break;
      }
      self->watched_ = nullptr;
    });
  }

  void StopWatch() {
    watched_ = nullptr;
    if (watch_) watch_->cancel();
  }

  // Sends the interim answer that tells a half-closed client from one that has closed. Take
  // waits for it to end; so does the reply (AfterProbe).
  void Probe(const std::shared_ptr<Pending>& p) {
    {
      std::lock_guard lock(take_mu_);
      if (taken_ || state_->stopping) return;
      probing_ = true;
    }
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(stream_, *cont, [self = this->shared_from_this(), p, cont](beast::error_code ec, size_t) {
      if (ec) p->client_gone = true;
      {
        std::lock_guard lock(self->take_mu_);
        self->probing_ = false;
      }
      self->probed_cv_.notify_all();
      if (auto then = std::move(self->after_probe_)) {
        self->after_probe_ = nullptr;
        then();
      }
    });
  }

  // Runs `then` on the strand once no interim answer is being written: one write at a time on a
  // stream, a TLS one above all.
  void AfterProbe(std::function<void()> then) {
    bool busy;
    {
      std::lock_guard lock(take_mu_);
      busy = probing_;
    }
    if (!busy) return then();
    after_probe_ = std::move(then);
  }

  enum class PeerState { kThere, kHalfClosed, kGone, kNotOurs };
  PeerState Peer() {
    std::lock_guard lock(take_mu_);
    // A WebSocket now (its session watches it), or a server that stops: no more looks, which
    // would keep the session alive.
    if (taken_ || state_->stopping) return PeerState::kNotOurs;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    if (!socket.is_open()) return PeerState::kGone;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return PeerState::kThere;
    switch (info.tcpi_state) {
      case TCP_ESTABLISHED:
        return PeerState::kThere;
      case TCP_CLOSE_WAIT:  // its FIN came, also when bytes it sent before are still unread
        if (probed_ || probing_ || version_ < 11) return PeerState::kThere;
        probed_ = true;
        return PeerState::kHalfClosed;
      default:  // reset
        return PeerState::kGone;
    }
  }

  void RunInline(const HandlerFunc& handler, Request& req, Response& res) {
    WorkerPool* outer = tl_inline_pool;
    tl_inline_pool = state_->pool.get();
    Run(handler, req, res);
    tl_inline_pool = outer;
  }

  static void Run(const HandlerFunc& handler, Request& req, Response& res) {
    try {
      handler(req, res);
    } catch (const std::exception&) {
      res = Response{};
      res.WriteHeader(500);
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = "500 Internal Server Error";
    }
  }

  void Reply(Response& r) {
    if (taken_) return;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_ == 10 ? 10 : 11);
    res->result(static_cast<unsigned>(r.status));
    bool close = false;
    for (const auto& [name, value] : r.headers.All()) {
      // A line end in a header would let what a handler copied from the request write headers,
      // or a whole response, of its own.
      if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos ||
          name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
        keep_alive_ = false;
        return ReplyError(500, "Internal Server Error");
      }
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) continue;
      if (beast::iequals(name, "Connection")) {
        if (beast::iequals(value, "close")) close = true;
        continue;
      }
      res->insert(name, value);
    }
    if (!r.headers.Has("Date")) res->set(http::field::date, HttpDate(std::chrono::system_clock::now()));
    bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
    if (!no_body && !r.body.empty() && !r.headers.Has("Content-Type")) {
      res->set(http::field::content_type, DetectContentType(r.body));
    }
    if (no_body) {
      r.body.clear();
    } else if (head_) {
      res->content_length(r.body.size());
    } else {
      res->content_length(r.body.size());
      res->body() = std::move(r.body);
    }
    res->keep_alive(keep_alive_ && !close && !state_->stopping);
    SetTimeout(state_->opts.write_timeout);
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return self->CloseSocket();
      if (!res->keep_alive()) return self->CloseAfterReply();
      self->DoRead();
    });
  }

  void ReplyError(unsigned status, const char* text) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::to_string(status) + " " + text;
    res->prepare_payload();
    res->keep_alive(false);
    SetTimeout(std::chrono::seconds(5));
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return self->CloseSocket();
      self->CloseAfterReply();
    });
  }

  // A request answered before its body was read: closing at once would reset the connection
  // while the client still sends, and it could lose the answer. What still comes is read and
  // dropped for a short while first.
  void CloseAfterReply() {
    if (!parser_ || parser_->is_done()) return GracefulClose();
    parser_.reset();
    pending_.reset();
    drained_ = 0;
    SetTimeout(kDrainWait);
    Drain();
  }

  void Drain() {
    buffer_.consume(buffer_.size());
    if (drained_ > kDrainLimit) return GracefulClose();
    stream_.async_read_some(buffer_.prepare(buffer_.max_size()), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->GracefulClose();
      self->drained_ += n;
      self->buffer_.commit(n);
      self->Drain();
    });
  }

  void GracefulClose() {
    if constexpr (kIsTls<Stream>) {
      SetTimeout(std::chrono::seconds(2));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->CloseSocket(); });
    } else {
      beast::error_code ec;
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
      CloseSocket();
    }
  }

  void CloseSocket() {
    if (taken_) return;
    beast::get_lowest_layer(stream_).close();
  }

  std::shared_ptr<Server::State> state_;
  Registry::ContextUse context_use_;
  asio::any_io_executor strand_;
  Stream stream_;
  std::optional<asio::steady_timer> watch_;  // see WatchPeer
  const Pending* watched_ = nullptr;         // the request whose handler runs, while watched
  bool probed_ = false;                      // the peer's FIN was answered with an interim reply
  bool probing_ = false;                     // ... being written (under take_mu_)
  std::condition_variable probed_cv_;        // probing_ became false
  std::function<void()> after_probe_;        // what waits on the strand for that write
  std::string remote_;
  beast::flat_buffer buffer_{8192};
  std::optional<http::request_parser<http::string_body>> parser_;
  BeastRequest raw_;
  std::shared_ptr<FaultSink> faults_;
  std::mutex take_mu_;
  std::atomic<bool> taken_{false};
  // The request whose body is being read, between its middleware and its handler.
  std::shared_ptr<Pending> pending_;
  std::size_t scanned_ = 0;  // bytes at the front of buffer_ already checked
  ChunkScan chunks_;
  bool middleware_ran_ = false;
  bool expect_continue_ = false;
  bool refuse_ = false;  // accepted past the descriptor reserve: answered 503
  std::size_t drained_ = 0;
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
};

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::string OpenSslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

}  // namespace

void RunOffIoThread(std::function<void()> task) {
  if (tl_inline_pool != nullptr && tl_inline_pool->Submit(task)) return;
  if (task) task();
}

std::size_t RaiseDescriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(rl.rlim_cur);
}

utils::Result<void> Server::State::SetUpTls() {
  const TlsOptions& t = *opts.tls;
  ssl.emplace(asio::ssl::context::tls_server);
  SSL_CTX* ctx = ssl->native_handle();
  // Idle connections should not hold the 16 KiB record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (!t.min_version.empty()) {
    int v = t.min_version == "TLS1.3" ? TLS1_3_VERSION : t.min_version == "TLS1.2" ? TLS1_2_VERSION : 0;
    if (v == 0) return utils::Error("tls: unknown minimum version " + t.min_version);
    SSL_CTX_set_min_proto_version(ctx, v);
  }
  if (!t.cipher_list.empty() && SSL_CTX_set_cipher_list(ctx, t.cipher_list.c_str()) != 1) {
    return utils::Error(OpenSslError("tls: cipher list"));
  }
  if (!t.groups.empty() && SSL_CTX_set1_groups_list(ctx, t.groups.c_str()) != 1) {
    return utils::Error(OpenSslError("tls: groups"));
  }
  if (t.prefer_server_ciphers) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!t.alpn.empty()) {
    alpn_wire.clear();
    for (const auto& p : t.alpn) {
      alpn_wire.push_back(static_cast<char>(p.size()));
      alpn_wire += p;
    }
    SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, &alpn_wire);
  }
  beast::error_code ec;
  ssl->use_certificate_chain_file(t.cert_file, ec);
  if (ec) return utils::Error("tls: open " + t.cert_file + ": " + ec.message());
  ssl->use_private_key_file(t.key_file, asio::ssl::context::pem, ec);
  if (ec) return utils::Error("tls: open " + t.key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx) != 1) return utils::Error(OpenSslError("tls: private key does not match public key"));
  return utils::Ok();
}

utils::Result<void> Server::State::Listen() {
  std::lock_guard lock(mu);
  if (listening) return utils::Ok();
  const std::string where = "listen tcp " + opts.host + ":" + std::to_string(opts.port) + ": ";
  if (!unmade.empty()) return utils::Error(where + unmade, utils::Error::Code::kConnection);
  if (opts.tls) {
    if (auto tls = SetUpTls(); !tls.ok()) return tls;
  }
  std::vector<tcp::endpoint> endpoints;
  if (opts.host.empty()) {
    endpoints.emplace_back(tcp::v6(), opts.port);
    endpoints.emplace_back(tcp::v4(), opts.port);
  } else {
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    auto results = resolver.resolve(opts.host, std::to_string(opts.port), ec);
    if (ec) return utils::Error(where + ec.message(), utils::Error::Code::kConnection);
    // IPv4 first, as "localhost" should mean 127.0.0.1 where both exist.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) endpoints.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) endpoints.push_back(r.endpoint());
    }
  }
  std::string last = "no address";
  for (const auto& ep : endpoints) {
    beast::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = "socket: " + ec.message();
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && opts.host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      last = "bind: " + ec.message();
      acceptor.close(ec);
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = "listen: " + ec.message();
      acceptor.close(ec);
      continue;
    }
    port = acceptor.local_endpoint(ec).port();
    listening = true;
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      std::size_t limit = static_cast<std::size_t>(rl.rlim_cur);
      std::size_t reserve = std::clamp<std::size_t>(limit / 16, 16, 256);
      reserve_from = limit > reserve ? limit - reserve : 0;
    }
    if (spare_fd < 0) spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return utils::Ok();
  }
  return utils::Error(where + last, utils::Error::Code::kConnection);
}

void Server::State::DoAccept() {
  auto faults = std::make_shared<FaultSink>();
  // Connections go round the I/O threads' contexts.
  IoLane& lane = *lanes[next_lane];
  next_lane = (next_lane + 1) % lanes.size();
  asio::any_io_executor ex =
      GuardedExecutor(asio::make_strand(*static_cast<asio::io_context*>(lane.ioc)), faults);
  acceptor.async_accept(ex, [self = shared_from_this(), faults](beast::error_code ec, tcp::socket socket) {
    if (self->stopping) return;
    if (ec) {
      if (!self->acceptor.is_open() || ec == asio::error::operation_aborted) return;
      if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && self->spare_fd >= 0) {
        // The connection at the head of the queue would wait there unseen: the spare
        // descriptor makes room to take it off the queue and close it.
        ::close(self->spare_fd);
        self->spare_fd = -1;
        beast::error_code ignore;
        self->acceptor.non_blocking(true, ignore);
        tcp::socket doomed(self->ioc);
        self->acceptor.accept(doomed, ignore);
        doomed.close(ignore);
        self->acceptor.non_blocking(false, ignore);
        self->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      // Running out of descriptors or memory passes; wait a little and accept again.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted || ec.value() == ENFILE) {
        self->retry.expires_after(std::chrono::milliseconds(50));
        self->retry.async_wait([self](beast::error_code e) {
          if (!e) self->DoAccept();
        });
        return;
      }
      {
        std::lock_guard lock(self->mu);
        self->failure = "accept tcp: " + ec.message();
      }
      self->StopAll();
      return;
    }
    beast::error_code ignore;
    socket.set_option(tcp::no_delay(true), ignore);
    auto remote_ep = socket.remote_endpoint(ignore);
    std::string remote = FormatEndpoint(remote_ep);
    // Descriptors are numbered from the lowest free one: this number being past the mark means
    // that all below it are in use.
    bool refuse = static_cast<std::size_t>(socket.native_handle()) >= self->reserve_from;
    if (self->ssl) {
      auto s = std::make_shared<Session<TlsStream>>(self, TlsStream(std::move(socket), *self->ssl), std::move(remote), faults);
      if (refuse) s->Refuse();
      s->Start();
    } else {
      auto s = std::make_shared<Session<PlainStream>>(self, PlainStream(std::move(socket)), std::move(remote), faults);
      if (refuse) s->Refuse();
      s->Start();
    }
    self->DoAccept();
  });
}

void Server::State::RunLoop(IoLane& lane) {
  ++loops;
  tls_in_io_loop = true;
  tl_io_lane = &lane;
  while (true) {
    try {
      lane.ioc->run();
      break;
    } catch (const std::exception&) {
      // A throwing completion handler must not take the I/O thread down.
    }
  }
  tl_io_lane = nullptr;
  tls_in_io_loop = false;
  bool finish;
  {
    // The last I/O loop finishes only once the session threads are joined too (Stop joins them).
    std::lock_guard lock(mu);
    finish = --loops == 0 && stopping && sessions_done;
  }
  if (finish) Finish();
}

// A turn that has run this long on an I/O thread gets the watcher's help with the rest of that
// thread's connections.
constexpr std::chrono::milliseconds kLongTurn{1};

// Each I/O thread runs its own context and its connections' short turns inline. While a turn runs
// past kLongTurn, the watcher runs that context's ready handlers (reads, writes, handshakes,
// timers) itself, every tick, so that the turn holds no other connection of its thread, nor the
// read that tells the turn's own session that its peer left. The turns of those messages, and
// those queued behind the long one, go to the session pool then: the watcher runs no turn.
// It ticks every kLongTurn while turns come; when none came for a while it slows down to
// kIdleTick, so that an idle service (a client connected all day) is not woken a thousand
// times a second: the first long turn after a quiet spell is then seen within kIdleTick.
constexpr std::chrono::milliseconds kIdleTick{20};

void Server::State::Watch() {
  tl_watching = true;
  std::unique_lock lock(watch_mu);
  std::uint64_t seen = 0;
  std::chrono::microseconds tick = kIdleTick;
  while (!watch_stop) {
    watch_cv.wait_for(lock, tick, [this] { return watch_stop; });
    if (watch_stop) break;
    lock.unlock();
    const auto now = IoLane::Now();
    std::uint64_t begun = 0;
    bool running = false;
    for (auto& lane : lanes) {
      begun += lane->turns_begun.load(std::memory_order_relaxed);
      const std::int64_t since = lane->turn_since.load(std::memory_order_acquire);
      if (since == 0) continue;
      running = true;
      if (now - since < std::chrono::nanoseconds(kLongTurn).count()) continue;
      try {
        lane->ioc->poll();
      } catch (...) {
        // As on the I/O threads: a throwing handler does not end the watch.
      }
    }
    if (begun != seen || running) {
      tick = kLongTurn;
    } else {
      tick = std::min<std::chrono::microseconds>(tick * 2, kIdleTick);
    }
    seen = begun;
    if (finish_on_watch.exchange(false)) return Finish();
    lock.lock();
  }
}

Server::Server(ServerOptions options, HandlerFunc handler) : state_(std::make_shared<State>()) {
  state_->opts = std::move(options);
  if (state_->opts.io_threads < 1) state_->opts.io_threads = 1;
  state_->handler = std::move(handler);
  state_->pool = std::make_shared<WorkerPool>(state_->opts.max_workers, state_->opts.max_queue);
  auto& env = *state_->sessions;
  env.max_sessions = state_->opts.max_websockets;
  env.max_queue_bytes = state_->opts.max_write_queue_bytes;
  env.write_timeout = state_->opts.ws_write_timeout;
  // None without session threads: turns then run on their connection's I/O thread.
  if (state_->opts.session_threads > 0) env.pool = state_->session_ioc.get_executor();
  env.io_inline = state_->opts.session_threads > 0;
  try {
    for (int i = 0; i < state_->opts.io_threads; ++i) {
      auto lane = std::make_unique<IoLane>();
      if (i == 0) {
        lane->ioc = &state_->ioc;
      } else {
        state_->more_iocs.push_back(std::make_unique<DroppableContext>());
        lane->ioc = state_->more_iocs.back().get();
      }
      // A context makes its reactor (and the descriptors it holds) when it first meets a timer
      // or a socket: made now, a connection never finds the server holding more descriptors
      // after it than before.
      asio::steady_timer made_now(*lane->ioc);
      state_->lanes.push_back(std::move(lane));
    }
  } catch (const std::exception& e) {
    state_->unmade = e.what();
  }
}

Server::Server(ServerOptions options, const Router& router) : Server(std::move(options), HandlerFunc()) {
  state_->router = &router;
}

Server::~Server() { Stop(); }

utils::Result<void> Server::Listen() { return state_->Listen(); }

uint16_t Server::Port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

// Connections free their memory on whichever I/O or session thread ends them, into that
// thread's arena; the tick hands it back once it has been kept long enough, even when those
// arenas see no more work.
void Server::State::TickHeap() {
  heap_tick.expires_after(std::chrono::seconds(2));
  heap_tick.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->stopping) return;
    utils::DecayFreedMemory();
    self->TickHeap();
  });
}

utils::Result<void> Server::State::Begin(int background_threads) {
  if (auto listened = Listen(); !listened.ok()) return listened;
  std::lock_guard lock(mu);
  if (serving || stopped) return utils::Error("server already started");
  serving = true;
  for (auto& lane : lanes) work.emplace_back(lane->ioc->get_executor());
  session_work.emplace(session_ioc.get_executor());
  for (int i = 0; i < opts.session_threads; ++i) {
    session_threads.emplace_back([s = shared_from_this()] {
      while (true) {
        try {
          s->session_ioc.run();
          break;
        } catch (const std::exception&) {
          // A throwing session handler must not take the thread down.
        }
      }
    });
  }
  asio::post(accept_strand, [s = shared_from_this()] {
    s->DoAccept();
    s->TickHeap();
  });
  // The calling thread of Serve runs the first context; threads of their own run the others.
  const std::size_t first = lanes.size() - static_cast<std::size_t>(background_threads);
  for (std::size_t i = first; i < lanes.size(); ++i) {
    threads.emplace_back([s = shared_from_this(), lane = lanes[i].get()] { s->RunLoop(*lane); });
  }
  if (sessions->io_inline) watcher = std::thread([s = shared_from_this()] { s->Watch(); });
  return utils::Ok();
}

utils::Result<void> Server::Start() { return state_->Begin(state_->opts.io_threads); }

utils::Result<void> Server::Serve() {
  // The calling thread is one of the I/O threads.
  if (auto begun = state_->Begin(state_->opts.io_threads - 1); !begun.ok()) return begun;
  state_->RunLoop(*state_->lanes.front());
  std::lock_guard lock(state_->mu);
  if (state_->failure.empty()) return utils::Ok();
  return utils::Error(state_->failure, utils::Error::Code::kConnection);
}

void Server::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->stopping = true;
    threads.swap(state_->threads);
  }
  asio::post(state_->accept_strand, [s = state_] {
    beast::error_code ec;
    s->acceptor.close(ec);
    s->retry.cancel();
    s->heap_tick.cancel();
  });
  state_->registry->ShutdownAll();
  state_->pool->Stop();
  state_->work.clear();
  bool joined_all = true;
  auto join = [&](std::vector<std::thread>& list) {
    for (auto& t : list) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
        joined_all = false;
      } else {
        t.join();
      }
    }
  };
  // The I/O threads first: closing the sessions' sockets hands their ends to the session
  // threads, which then run every session's last handler call before they end.
  join(threads);
  // ...and Serve's own loop, when it runs on another thread: its handlers may still hand
  // sessions' ends to the session threads.
  if (!tls_in_io_loop) {
    while (state_->loops.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool io_joined = joined_all;
  joined_all = true;
  std::vector<std::thread> session_threads;
  {
    std::lock_guard lock(state_->mu);
    session_threads.swap(state_->session_threads);
  }
  state_->session_work.reset();
  join(session_threads);
  bool finish;
  {
    std::lock_guard lock(state_->mu);
    state_->sessions_done = joined_all;
    // The last I/O loop to end finishes otherwise (Serve on another thread).
    finish = joined_all && io_joined && state_->loops == 0;
  }
  if (finish && tl_watching) {
    // Not from inside the handlers of a context that is to be shut down.
    state_->finish_on_watch = true;
    return;
  }
  if (finish) state_->Finish();
}

}  // namespace net
