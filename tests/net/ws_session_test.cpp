// Event-driven WebSocket sessions over real sockets, driven by the blocking test client.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "net/ws_session.hpp"
#include "support.hpp"
#include "support/result.hpp"

namespace {

using namespace std::chrono_literals;

// Threads of this process, as the kernel counts them.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the sessions of a test saw.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> opened{0};
  std::atomic<int> ended{0};
  std::vector<std::string> ends;
  std::shared_ptr<net::WsSession> last;  // the latest session opened
  std::weak_ptr<net::WsSession> last_weak;
  std::shared_ptr<net::ParkedTurn> parked;  // the turn parked by "park"
  bool park_outside_turn = true;            // Park from OnOpen gave null

  void End(const std::string& why) {
    std::lock_guard lock(mu);
    ends.push_back(why);
    ++ended;
    cv.notify_all();
  }
};

// Echoes "t:" or "b:" and the message; a few messages are commands.
class TestHandler final : public net::WsHandler {
 public:
  static constexpr int kWriters = 8, kEach = 200;
  explicit TestHandler(Seen* seen) : seen_(seen) {}
  void OnOpen(net::WsSession& s) override {
    {
      std::lock_guard lock(seen_->mu);
      seen_->last = s.shared_from_this();
      seen_->last_weak = seen_->last;
      seen_->park_outside_turn = seen_->park_outside_turn && s.Park() == nullptr;
    }
    ++seen_->opened;
    seen_->cv.notify_all();
  }
  void OnMessage(net::WsSession& s, std::string& msg, bool binary) override {
    if (msg == "park") {
      // Handed to the test, which resumes it when it likes, from its own thread.
      auto parked = s.Park();
      (void)s.Send(s.Park() == nullptr ? "parked" : "parked twice");
      std::lock_guard lock(seen_->mu);
      seen_->parked = std::move(parked);
      seen_->cv.notify_all();
      return;
    }
    if (msg == "park-now") {
      // Resumed before OnMessage returns: the rest runs right after it, before the next message.
      s.Park()->Resume([](net::WsSession& session) { (void)session.Send("rest"); });
      (void)s.Send("returning");
      return;
    }
    if (msg == "park-drop") {
      (void)s.Park();  // dropped at once: resumes with nothing
      return;
    }
    if (msg == "flood") {
      // Replies pile up for a client that does not read, until the queue's bound drops it.
      std::string big(1 << 20, 'f');
      for (int i = 0; i < 1000; ++i) {
        if (!s.Send(big).ok()) {
          flood_failed_ = true;
          break;
        }
      }
      return;
    }
    if (msg == "work") {
      // Long work that stops once the client is gone.
      auto until = std::chrono::steady_clock::now() + 60s;
      while (!s.Gone()->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      stopped_by_gone_ = s.Gone()->load();
      return;
    }
    if (msg == "fill") {
      // More than the socket buffers hold, well under the queue's bound: the write stalls.
      std::string big(1 << 20, 'f');
      for (int i = 0; i < 24; ++i) (void)s.Send(big);
      return;
    }
    if (msg == "deadline") {
      s.SetReadDeadline(net::WsSession::Clock::now() + 200ms);
      (void)s.Send("armed");
      return;
    }
    if (msg == "past") {
      s.SetReadDeadline(net::WsSession::Clock::now() - 1s);
      return;
    }
    if (msg == "close") {
      s.Close();
      s.Close();  // twice is harmless
      return;
    }
    if (msg == "writers") {
      // Pushes from other threads at once: every message whole, each thread's in its order.
      auto session = s.shared_from_this();
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([session, w] {
          for (int i = 0; i < kEach; ++i) {
            // Up to 16 KiB, so that frames take several socket writes (and TLS records), yet
            // all of them fit the queue's bound should the client not read for a while.
            size_t len = static_cast<size_t>((w * 7919 + i * 104729) % 16384);
            std::string m = std::to_string(w) + ":" + std::to_string(i) + ":" + std::to_string(len) + ":";
            m.append(len, static_cast<char>('a' + (w + i) % 26));
            EXPECT_OK(session->Send(std::move(m)));
          }
        });
      }
      for (auto& t : writers) t.join();
      return;
    }
    (void)s.Send((binary ? "b:" : "t:") + msg, false);
  }
  void OnEnd(net::WsSession& s, const std::string& why) override {
    // A last frame still reaches a client that is there.
    (void)s.Send("bye: " + why);
    if (flood_failed_) why_flood_ = why;
    seen_->End(why + (stopped_by_gone_ ? " [work stopped]" : "") + (flood_failed_ ? " [flood dropped]" : ""));
  }
  void OnPing(net::WsSession& s, std::string_view) override {
    s.SetReadDeadline(net::WsSession::Clock::now() + 30s);
  }

 private:
  Seen* seen_;
  bool flood_failed_ = false;
  bool stopped_by_gone_ = false;
  std::string why_flood_;
};

class SessionTest : public ::testing::TestWithParam<bool> {
 protected:
  void Start(net::ServerOptions o = {}) {
    if (GetParam()) {
      ASSERT_NE(nettest::TestCertificate().cert, "");
      o.tls = nettest::ServiceTls();
    }
    o.host = "127.0.0.1";
    o.port = 0;
    router_.Handle(
        "/ws",
        [this](net::Request& req, net::Response& res) {
          auto up = net::UpgradeSession(req, res, nullptr, std::make_shared<TestHandler>(&seen_));
          if (!up.ok()) {
            std::lock_guard lock(seen_.mu);
            refusals_.push_back(up.error().Message());
          }
        },
        {}, net::Runs::kInline);
    server_ = std::make_unique<net::Server>(o, router_);
    ASSERT_OK(server_->Start());
  }
  void TearDown() override {
    {
      std::lock_guard lock(seen_.mu);
      seen_.last.reset();
    }
    if (server_) server_->Stop();
  }
  net::ClientOptions Options() const {
    net::ClientOptions o;
    o.tls = GetParam();
    return o;
  }
  utils::Result<void> Connect(net::WsClient& c, net::HttpReply* refusal = nullptr, const net::Headers& h = {}) {
    return c.Connect("127.0.0.1", server_->Port(), "/ws", h, refusal);
  }
  std::shared_ptr<net::WsSession> Last() {
    std::lock_guard lock(seen_.mu);
    return seen_.last;
  }
  // Waits for the turn that "park" parked and takes it; null when none came.
  std::shared_ptr<net::ParkedTurn> TakeParked() {
    std::unique_lock lock(seen_.mu);
    if (!seen_.cv.wait_for(lock, 30s, [&] { return seen_.parked != nullptr; })) return nullptr;
    return std::move(seen_.parked);
  }
  // Connects `c` and parks its first turn: the turn, or null.
  std::shared_ptr<net::ParkedTurn> ConnectAndPark(net::WsClient& c) {
    if (!Connect(c).ok() || !c.WriteText("park").ok()) return nullptr;
    return TakeParked();
  }
  // Waits for the n-th end of a session and gives its text.
  std::string EndText(int n) {
    std::unique_lock lock(seen_.mu);
    if (!seen_.cv.wait_for(lock, 60s, [&] { return static_cast<int>(seen_.ends.size()) >= n; })) return "(no end)";
    return seen_.ends[n - 1];
  }
  // `workers` clients start long work; another client is then served beside them, and each
  // worker's work stops once its client leaves.
  void OtherIsServedWhileWorkRuns(int workers) {
    std::vector<std::unique_ptr<net::WsClient>> working;
    for (int i = 0; i < workers; ++i) {
      working.push_back(std::make_unique<net::WsClient>(Options()));
      ASSERT_OK(Connect(*working.back()));
      ASSERT_OK(working.back()->WriteText("work"));
    }
    std::this_thread::sleep_for(100ms);
    net::WsClient other(Options());
    ASSERT_OK(Connect(other));
    std::string got;
    for (int i = 0; i < 5; ++i) {
      ASSERT_OK(other.WriteText("x"));
      ASSERT_OK(other.Read(got));
      ASSERT_EQ(got, "t:x");
    }
    for (auto& w : working) w->Drop();
    for (int i = 1; i <= workers; ++i) {
      std::string end = EndText(i);
      EXPECT_NE(end.find("[work stopped]"), std::string::npos) << end;
    }
  }

  net::Router router_;
  Seen seen_;
  std::vector<std::string> refusals_;
  std::unique_ptr<net::Server> server_;
};

TEST_P(SessionTest, MessagesAnsweredInOrderAndEndReported) {
  Start();
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  // Sent ahead of their answers: the session reads ahead, handles one at a time, in order.
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) ASSERT_OK(c.WriteText("m" + std::to_string(i)));
  ASSERT_OK(c.WriteBinary(std::string("\0\xff", 2)));
  std::string got;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_OK(c.Read(got));
    ASSERT_EQ(got, "t:m" + std::to_string(i));
  }
  ASSERT_OK(c.Read(got));
  EXPECT_EQ(got, std::string("b:\0\xff", 4));
  // No message size limit unless the server sets one: 20 MiB is beyond the usual 16 MiB default.
  std::string big(20 << 20, 'z');
  big[12345] = 'q';
  ASSERT_OK(c.WriteText(big));
  // Twice 20 MiB through the echo takes far longer than the usual call bound under
  // ThreadSanitizer; a lost message still fails well inside ctest's own time-out.
  ASSERT_OK(c.Read(got, nullptr, 120s));
  EXPECT_EQ(got, "t:" + big);
  ASSERT_OK(c.Close(1000, "bye"));
  EXPECT_EQ(EndText(1), "websocket: close 1000: bye");
  EXPECT_EQ(seen_.opened.load(), 1);
}

TEST_P(SessionTest, HandshakesThatAreRefused) {
  Start();
  const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  // Only a request from its own host passes the default origin check.
  net::Headers same;
  same.Add("Origin", "http://" + host);
  net::WsClient ok(Options());
  ASSERT_OK(Connect(ok, nullptr, same));

  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<const char*, std::string>> headers;
    int status;
    const char* why;  // start of the upgrade's error
  };
  const std::vector<std::pair<const char*, std::string>> good = {{"Connection", "Upgrade"},
                                                                 {"Upgrade", "websocket"},
                                                                 {"Sec-WebSocket-Version", "13"},
                                                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto with = [&](const char* name, std::string value) {
    auto h = good;
    for (auto& [k, v] : h) {
      if (std::string_view(k) == name) v = std::move(value);
    }
    return h;
  };
  auto plus_origin = good;
  plus_origin.emplace_back("Origin", "http://evil.example");
  const Case cases[] = {
      {"plain GET", "GET", {}, 400, "websocket: the client is not using the websocket protocol"},
      {"POST", "POST", good, 405, "websocket: the client is not using the websocket protocol: request method"},
      {"old version", "GET", with("Sec-WebSocket-Version", "8"), 400, "websocket: unsupported version"},
      {"short key", "GET", with("Sec-WebSocket-Key", "short"), 400, "websocket: not a websocket handshake"},
      {"foreign origin", "GET", plus_origin, 403, "websocket: request origin not allowed"},
  };
  // The refusals go over one connection: it stays a working HTTP connection.
  net::HttpClient http("127.0.0.1", server_->Port(), Options());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    net::Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    net::HttpReply reply;
    ASSERT_OK(http.Do(c.method, "/ws", h, "", reply));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.Get("Sec-Websocket-Version"), "13");
    std::lock_guard lock(seen_.mu);
    ASSERT_EQ(refusals_.size(), i + 1);
    EXPECT_EQ(refusals_[i].rfind(c.why, 0), 0u) << refusals_[i];
  }
  net::WsClient evil(Options());
  net::Headers other;
  other.Add("Origin", "http://evil.example");
  net::HttpReply refusal;
  EXPECT_FALSE(Connect(evil, &refusal, other).ok());
  EXPECT_EQ(refusal.status, 403);
  EXPECT_EQ(refusal.body, "Forbidden");
  // The session that passed is not disturbed by them.
  ASSERT_OK(ok.WriteText("x"));
  std::string got;
  ASSERT_OK(ok.Read(got));
  EXPECT_EQ(got, "t:x");
}

TEST_P(SessionTest, CloseFrameFromAnotherThread) {
  Start();
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  ASSERT_TRUE(WaitFor([&] { return Last() != nullptr; }));
  auto s = Last();
  std::thread([s] { EXPECT_OK(s->SendClose(4000, "Closing due to opening a new connection.")); }).join();
  EXPECT_FALSE(s->SendClose(4000, "again").ok());
  EXPECT_FALSE(s->Send("after close").ok());
  std::string got;
  std::string err = testutil::ErrorText(c.Read(got));
  EXPECT_EQ(err.rfind("closed", 0), 0u) << err;
  EXPECT_EQ(c.CloseCode(), 4000);
  EXPECT_EQ(c.CloseReason(), "Closing due to opening a new connection.");
  EXPECT_EQ(EndText(1).rfind("websocket: close", 0), 0u);
}

TEST_P(SessionTest, ReadDeadlineEndsSessionAndPingRenewsIt) {
  Start();
  net::WsClient quiet(Options()), pinging(Options());
  ASSERT_OK(Connect(quiet));
  ASSERT_OK(Connect(pinging));
  std::string got;
  ASSERT_OK(pinging.WriteText("deadline"));
  ASSERT_OK(pinging.Read(got));
  ASSERT_EQ(got, "armed");
  // The ping moves the deadline 30 s away before the first one passes (200 ms: if a slow
  // machine lets it pass first, the session ends and the read below shows it).
  ASSERT_OK(pinging.Ping("keep"));
  ASSERT_OK(quiet.WriteText("deadline"));
  ASSERT_OK(quiet.Read(got));
  ASSERT_EQ(got, "armed");
  // The quiet one ends with a time-out; the frame its end sends still reaches it.
  ASSERT_OK(quiet.Read(got, nullptr, 30s));
  EXPECT_EQ(got, "bye: i/o timeout");
  std::this_thread::sleep_for(400ms);
  ASSERT_OK(pinging.WriteText("still"));
  ASSERT_OK(pinging.Read(got));
  EXPECT_EQ(got, "t:still");
  EXPECT_EQ(pinging.Pongs(), std::vector<std::string>{"keep"});
  // A deadline already past ends reading at once.
  net::WsClient late(Options());
  ASSERT_OK(Connect(late));
  ASSERT_OK(late.WriteText("past"));
  ASSERT_OK(late.Read(got, nullptr, 30s));
  EXPECT_EQ(got, "bye: i/o timeout");
}

TEST_P(SessionTest, CloseWithoutCloseFrame) {
  Start();
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  ASSERT_OK(c.WriteText("close"));
  std::string got;
  std::string err = testutil::ErrorText(c.Read(got));
  EXPECT_NE(err, "") << "got a message: " << got;
  EXPECT_NE(err.rfind("closed", 0), 0u) << "a close frame came: " << err;
  EXPECT_EQ(c.CloseCode(), 0);
  EXPECT_EQ(EndText(1), "use of closed network connection");
}

TEST_P(SessionTest, PushesFromManyThreadsStayWholeAndInOrder) {
  Start();
  constexpr int kWriters = TestHandler::kWriters, kEach = TestHandler::kEach, kClientMessages = 300;
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  ASSERT_OK(c.WriteText("writers"));
  // The client writes while it reads, so the session reads while the pushes go out.
  std::map<int, int> next;
  int pushed = 0, echoed = 0, sent = 0;
  while (pushed < kWriters * kEach || echoed < kClientMessages) {
    if (sent < kClientMessages) {
      ASSERT_OK(c.WriteText("c" + std::to_string(sent++)));
    }
    std::string msg;
    ASSERT_OK(c.Read(msg));
    if (msg.rfind("t:c", 0) == 0) {
      ASSERT_EQ(msg, "t:c" + std::to_string(echoed));
      ++echoed;
      continue;
    }
    ++pushed;
    // "w:i:len:" then len copies of one letter: anything interleaved breaks the pattern.
    size_t p1 = msg.find(':'), p2 = msg.find(':', p1 + 1), p3 = msg.find(':', p2 + 1);
    ASSERT_NE(p3, std::string::npos) << msg.substr(0, 40);
    int w = std::stoi(msg.substr(0, p1)), i = std::stoi(msg.substr(p1 + 1, p2 - p1 - 1));
    size_t len = std::stoul(msg.substr(p2 + 1, p3 - p2 - 1));
    ASSERT_EQ(msg.size(), p3 + 1 + len);
    ASSERT_EQ(msg.find_first_not_of(static_cast<char>('a' + (w + i) % 26), p3 + 1), std::string::npos);
    ASSERT_EQ(next[w], i) << "writer " << w << " out of order";
    next[w] = i + 1;
  }
}

TEST_P(SessionTest, LeavingClientStopsItsWork) {
  Start();
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  ASSERT_OK(c.WriteText("work"));
  // The work has started when its message was read; give it a moment to be running.
  std::this_thread::sleep_for(100ms);
  c.Drop();
  std::string end = EndText(1);
  EXPECT_NE(end.find("[work stopped]"), std::string::npos) << end;
}

// Messages run on the I/O thread that read them while an I/O slot is free, but long work never
// takes the last I/O thread: the sockets of everyone else are still read, so new clients are
// served and clients that leave stop their work, however many long requests run.
TEST_P(SessionTest, LongWorkNeverTakesEveryIoThread) {
  net::ServerOptions o;
  o.io_threads = 2;
  o.session_threads = 3;
  Start(o);
  OtherIsServedWhileWorkRuns(3);  // more workers than I/O threads
}

// One I/O thread: the long turn runs on it, and the other connection's handshake, reads and
// replies, and the read that sees the worker leave, are all served beside it.
TEST_P(SessionTest, ALongTurnHoldsNoOtherConnectionOfItsIoThread) {
  net::ServerOptions o;
  o.io_threads = 1;
  o.session_threads = 2;
  Start(o);
  OtherIsServedWhileWorkRuns(1);
}

TEST_P(SessionTest, ClientThatDoesNotReadIsDroppedWithoutSlowingOthers) {
  net::ServerOptions o;
  o.max_write_queue_bytes = 4 << 20;
  Start(o);
  net::ClientOptions small = Options();
  small.receive_buffer = 4096;
  net::WsClient stuck(small);
  ASSERT_OK(Connect(stuck));
  ASSERT_TRUE(WaitFor([&] { return Last() != nullptr; }));
  std::weak_ptr<net::WsSession> stuck_session = Last();
  {
    std::lock_guard lock(seen_.mu);
    seen_.last.reset();
  }
  ASSERT_OK(stuck.WriteText("flood"));
  std::string end = EndText(1);
  EXPECT_NE(end.find("[flood dropped]"), std::string::npos) << end;
  EXPECT_EQ(end.rfind("websocket: write queue full", 0), 0u) << end;
  // Others are served as before.
  net::WsClient other(Options());
  ASSERT_OK(Connect(other));
  std::string got;
  for (int i = 0; i < 20; ++i) {
    ASSERT_OK(other.WriteText("x"));
    ASSERT_OK(other.Read(got));
    ASSERT_EQ(got, "t:x");
  }
  // The dropped session and its queued replies are freed.
  {
    std::lock_guard lock(seen_.mu);
    seen_.last.reset();
  }
  EXPECT_TRUE(WaitFor([&] { return stuck_session.expired(); }));
}

// A write that does not finish within the write time-out drops the connection, however far the
// queue is from its bound.
TEST_P(SessionTest, AStuckWriteIsDroppedAfterTheWriteTimeout) {
  net::ServerOptions o;
  o.max_write_queue_bytes = 64 << 20;
  o.ws_write_timeout = 300ms;
  Start(o);
  net::ClientOptions small = Options();
  small.receive_buffer = 4096;
  net::WsClient stuck(small);
  ASSERT_OK(Connect(stuck));
  ASSERT_OK(stuck.WriteText("fill"));
  EXPECT_EQ(EndText(1), "i/o timeout");
  net::WsClient other(Options());
  ASSERT_OK(Connect(other));
  ASSERT_OK(other.WriteText("x"));
  std::string got;
  ASSERT_OK(other.Read(got));
  EXPECT_EQ(got, "t:x");
}

TEST_P(SessionTest, PastTheCapUpgradesGet503) {
  net::ServerOptions o;
  o.max_websockets = 2;
  Start(o);
  net::WsClient a(Options()), b(Options()), c(Options());
  ASSERT_OK(Connect(a));
  ASSERT_OK(Connect(b));
  net::HttpReply refusal;
  EXPECT_FALSE(Connect(c, &refusal).ok());
  EXPECT_EQ(refusal.status, 503);
  std::string got;
  for (auto* open : {&a, &b}) {
    ASSERT_OK(open->WriteText("still"));
    ASSERT_OK(open->Read(got));
    EXPECT_EQ(got, "t:still");
  }
  // A place that comes free is taken again.
  ASSERT_OK(a.Close(1000, ""));
  (void)EndText(1);
  {
    std::lock_guard lock(seen_.mu);
    seen_.last.reset();
  }
  EXPECT_TRUE(WaitFor([&] {
    net::WsClient d(Options());
    return Connect(d).ok();
  }));
}

TEST_P(SessionTest, StopUnderLoadEndsEverySession) {
  Start();
  constexpr int kClients = 24;
  std::atomic<bool> go{true};
  std::vector<std::thread> clients;
  std::atomic<int> connected{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      net::WsClient c(Options());
      if (!Connect(c).ok()) return;
      ++connected;
      std::string got;
      while (go && c.WriteText("load" + std::to_string(i)).ok() && c.Read(got, nullptr, 30s).ok()) {
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return seen_.opened.load() >= kClients; }));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(seen_.mu);
    seen_.last.reset();
  }
  server_->Stop();
  // Every session had its end before Stop returned.
  EXPECT_EQ(seen_.ended.load(), seen_.opened.load());
  go = false;
  for (auto& t : clients) t.join();
}

// A parked turn holds no thread: with one I/O thread and one session thread, another
// connection is served while it waits. The parked connection's next messages wait for it, and
// its rest runs before them, on a session worker.
TEST_P(SessionTest, AParkedTurnHoldsNoThreadAndKeepsItsConnectionsOrder) {
  net::ServerOptions o;
  o.io_threads = 1;
  o.session_threads = 1;
  Start(o);
  EXPECT_EQ(seen_.opened.load(), 0);
  net::WsClient parked(Options());
  ASSERT_OK(Connect(parked));
  ASSERT_OK(parked.WriteText("park"));
  ASSERT_OK(parked.WriteText("after"));
  std::string got;
  ASSERT_OK(parked.Read(got));
  EXPECT_EQ(got, "parked");
  std::shared_ptr<net::ParkedTurn> turn = TakeParked();
  ASSERT_NE(turn, nullptr);
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_TRUE(seen_.park_outside_turn);
  }
  for (int round = 0; round < 3; ++round) {
    net::WsClient other(Options());
    ASSERT_OK(Connect(other));
    ASSERT_OK(other.WriteText("x"));
    ASSERT_OK(other.Read(got));
    EXPECT_EQ(got, "t:x");
    // The same connection, in the same turn: resumed inline, then the next message.
    ASSERT_OK(other.WriteText("park-now"));
    ASSERT_OK(other.WriteText("y"));
    for (const char* want : {"returning", "rest", "t:y"}) {
      ASSERT_OK(other.Read(got));
      EXPECT_EQ(got, want);
    }
    ASSERT_OK(other.WriteText("park-drop"));
    ASSERT_OK(other.WriteText("z"));
    ASSERT_OK(other.Read(got));
    EXPECT_EQ(got, "t:z");
  }
  std::thread([&turn] {
    turn->Resume([](net::WsSession& s) { (void)s.Send("resumed"); });
    turn->Resume([](net::WsSession& s) { (void)s.Send("twice"); });  // ignored
  }).join();
  ASSERT_OK(parked.Read(got));
  EXPECT_EQ(got, "resumed");
  ASSERT_OK(parked.Read(got));
  EXPECT_EQ(got, "t:after");
}

// A peer that leaves while its turn is parked: the session sees it (Gone), but its end waits for
// the rest of the turn, which runs once it is resumed.
TEST_P(SessionTest, APeerThatLeavesWhileParkedEndsAfterTheRest) {
  Start();
  net::WsClient c(Options());
  std::shared_ptr<net::ParkedTurn> turn = ConnectAndPark(c);
  ASSERT_NE(turn, nullptr);
  std::shared_ptr<net::WsSession> session = Last();
  c.Drop();
  ASSERT_TRUE(WaitFor([&] { return session->Gone()->load(); }));
  EXPECT_EQ(seen_.ended.load(), 0);
  std::atomic<bool> saw_gone{false};
  turn->Resume([&saw_gone](net::WsSession& s) { saw_gone = s.Gone()->load(); });
  turn.reset();
  std::string end = EndText(1);
  EXPECT_TRUE(saw_gone.load());
  EXPECT_NE(end, "(no end)");
}

// A stopping server waits for its parked turns: the session's end still comes, after the rest.
TEST_P(SessionTest, StopWaitsForAParkedTurn) {
  Start();
  net::WsClient c(Options());
  std::shared_ptr<net::ParkedTurn> turn = ConnectAndPark(c);
  ASSERT_NE(turn, nullptr);
  {
    std::lock_guard lock(seen_.mu);
    seen_.last.reset();
  }
  std::atomic<bool> rest_ran{false};
  std::thread resumer([&] {
    std::this_thread::sleep_for(300ms);
    turn->Resume([&rest_ran](net::WsSession&) { rest_ran = true; });
    turn.reset();
  });
  server_->Stop();
  // The end, which comes only after the rest, came before Stop returned.
  EXPECT_EQ(seen_.ended.load(), 1);
  EXPECT_TRUE(rest_ran.load());
  resumer.join();
}

// The TLS library refuses the option before any connection is tried, and again on the next
// attempt: a retry does not go out with the library's defaults instead.
TEST(WsClientOptions, ARefusedTlsOptionFailsEveryConnect) {
  net::ClientOptions o;
  o.tls = true;
  o.tls_ciphers = "NO-SUCH-CIPHER";
  net::WsClient c(o);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    utils::Result<void> connected = c.Connect("127.0.0.1", 1, "/ws");
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().Message(), "bad cipher list");
    EXPECT_EQ(connected.error().GetCode(), utils::Error::Code::kInvalid);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The process's threads do not grow with its connections: 2,000 open, work and close.
TEST(SessionThreads, ThreadCountStaysFlat) {
  Seen seen;
  net::Router router;
  router.Handle(
      "/ws",
      [&seen](net::Request& req, net::Response& res) {
        (void)net::UpgradeSession(req, res, nullptr, std::make_shared<TestHandler>(&seen));
      },
      {}, net::Runs::kInline);
  net::ServerOptions o;
  o.host = "127.0.0.1";
  o.io_threads = 2;
  o.session_threads = 4;
  net::Server server(o, router);
  ASSERT_OK(server.Start());
  const int base = ThreadCount();
  constexpr int kConnections = 2000;
  int most = base;
  {
    std::vector<std::unique_ptr<net::WsClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<net::WsClient>());
      ASSERT_OK(clients.back()->Connect("127.0.0.1", server.Port(), "/ws"));
      if (i % 100 == 0) most = std::max(most, ThreadCount());
    }
    std::string got;
    for (int i = 0; i < kConnections; ++i) {
      ASSERT_OK(clients[i]->WriteText("n" + std::to_string(i)));
      ASSERT_OK(clients[i]->Read(got));
      ASSERT_EQ(got, "t:n" + std::to_string(i));
    }
    most = std::max(most, ThreadCount());
    {
      std::lock_guard lock(seen.mu);
      seen.last.reset();
    }
    for (auto& c : clients) ASSERT_OK(c->Close(1000, ""));
  }
  ASSERT_TRUE(WaitFor([&] { return seen.ended.load() == kConnections; }));
  most = std::max(most, ThreadCount());
  EXPECT_EQ(most, base) << "threads grew with the connections";
  server.Stop();
}

}  // namespace
