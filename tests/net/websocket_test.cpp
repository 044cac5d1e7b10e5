// The WebSocket endpoint over real sockets, driven by the blocking test client.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "net/thread.hpp"
#include "net/websocket.hpp"
#include "support.hpp"
#include "support/result.hpp"

namespace {

using namespace std::chrono_literals;
using testutil::ErrorText;
using Session = std::function<void(std::shared_ptr<net::WebSocket>)>;

// A server whose route "/ws" upgrades (refusing the Origin "http://evil") and runs `session_`
// on a thread of its own, as the service's reader loops do.
class WsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      ASSERT_NE(nettest::TestCertificate().cert, "");
    }
    router_.Handle("/ws", [this](net::Request& req, net::Response& res) {
      // Copied before the handshake: once the client has its answer, the test may end.
      Session s = session_;
      auto upgraded = net::Upgrade(
          req, res, [](const net::Request& r) { return r.headers.Get("Origin") != "http://evil"; });
      if (!upgraded.ok()) {
        std::lock_guard lock(err_mu_);
        upgrade_error_ = upgraded.error().Message();
        upgrade_code_ = upgraded.error().GetCode();
        return;
      }
      std::shared_ptr<net::WebSocket> ws = *std::move(upgraded);
      EXPECT_TRUE(net::StartThread([s, ws] { s(ws); }).ok());
    });
    server_ = std::make_unique<nettest::TestServer>(router_, GetParam());
  }
  void TearDown() override { server_.reset(); }

  // Echoes every message with its kind: "t:" or "b:" in front.
  static void Echo(std::shared_ptr<net::WebSocket> ws) {
    std::string msg;
    bool binary = false;
    while (ws->Read(msg, &binary).ok()) {
      if (!ws->WriteText((binary ? "b:" : "t:") + msg).ok()) break;
    }
  }

  utils::Result<void> Connect(net::WsClient& c, const net::Headers& h = {}, net::HttpReply* refusal = nullptr) {
    return c.Connect("127.0.0.1", server_->Port(), "/ws", h, refusal);
  }
  net::ClientOptions Options() const { return server_->Client(); }

  net::Router router_;
  Session session_ = Echo;
  std::mutex err_mu_;
  std::string upgrade_error_;
  utils::Error::Code upgrade_code_ = utils::Error::Code::kOther;
  std::unique_ptr<nettest::TestServer> server_;
};

TEST_P(WsTest, TextAndBinaryAlike) {
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  std::string got;
  ASSERT_OK(c.WriteText("hello"));
  ASSERT_OK(c.Read(got));
  EXPECT_EQ(got, "t:hello");
  ASSERT_OK(c.WriteBinary(std::string("\0\x01\xff", 3)));
  ASSERT_OK(c.Read(got));
  EXPECT_EQ(got, std::string("b:\0\x01\xff", 5));
  // Text is not checked for UTF-8: the message loops mend bad bytes themselves.
  ASSERT_OK(c.WriteText("bad \xff\xfe utf8"));
  ASSERT_OK(c.Read(got));
  EXPECT_EQ(got, "t:bad \xff\xfe utf8");
  // No message size limit: 20 MiB is beyond the usual 16 MiB default.
  std::string big(20 << 20, 'z');
  big[12345] = 'q';
  ASSERT_OK(c.WriteText(big));
  // Twice 20 MiB through the echo takes far longer than the usual call bound under
  // ThreadSanitizer; a lost message still fails well inside ctest's own time-out.
  ASSERT_OK(c.Read(got, nullptr, std::chrono::seconds(120)));
  EXPECT_EQ(got, "t:" + big);
}

TEST_P(WsTest, OriginCheckAndBadHandshakes) {
  net::WsClient c(Options());
  net::Headers h;
  h.Add("Origin", "http://evil");
  net::HttpReply refusal;
  EXPECT_FALSE(Connect(c, h, &refusal).ok());
  EXPECT_EQ(refusal.status, 403);
  EXPECT_EQ(refusal.body, "Forbidden");
  {
    std::lock_guard lock(err_mu_);
    EXPECT_EQ(upgrade_error_, "websocket: request origin not allowed");
    EXPECT_EQ(upgrade_code_, utils::Error::Code::kDenied);
  }

  h = {};
  h.Add("Origin", "http://desktop.example");
  ASSERT_OK(Connect(c, h));

  // A plain GET is no handshake; the connection stays a working HTTP connection.
  net::HttpClient http("127.0.0.1", server_->Port(), Options());
  net::HttpReply reply;
  ASSERT_OK(http.Get("/ws", reply));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.headers.Get("Sec-Websocket-Version"), "13");
  net::Headers up;
  up.Add("Connection", "Upgrade");
  up.Add("Upgrade", "websocket");
  up.Add("Sec-WebSocket-Version", "13");
  up.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  ASSERT_OK(http.Do("POST", "/ws", up, "", reply));
  EXPECT_EQ(reply.status, 405);
  up.Set("Sec-WebSocket-Key", "short");
  ASSERT_OK(http.Do("GET", "/ws", up, "", reply));
  EXPECT_EQ(reply.status, 400);
}

TEST_P(WsTest, DefaultPingGetsPong) {
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  ASSERT_OK(c.Ping("abc"));
  ASSERT_OK(c.WriteText("x"));
  std::string got;
  ASSERT_OK(c.Read(got));
  EXPECT_EQ(got, "t:x");
  EXPECT_EQ(c.Pongs(), std::vector<std::string>{"abc"});
}

TEST_P(WsTest, CustomPingHandlerExtendsDeadline) {
  // The session's first deadline, a time point the test shares: once it has passed, only the
  // ping's extension keeps the read alive. Generous, so that a slow machine still delivers the
  // ping before it; the test waits for it to pass rather than sleeping a guessed time.
  const auto first_deadline = net::WebSocket::Clock::now() + 2s;
  std::promise<std::pair<std::string, bool>> seen;  // payload, and whether it came in time
  std::promise<std::string> ended;
  session_ = [&seen, &ended, first_deadline](std::shared_ptr<net::WebSocket> ws) {
    auto first = std::make_shared<std::atomic<bool>>(true);
    ws->SetPingHandler([ws, first, &seen, first_deadline](std::string_view payload) {
      ws->SetReadDeadline(net::WebSocket::Clock::now() + 30s);
      if (first->exchange(false)) {
        seen.set_value({std::string(payload), net::WebSocket::Clock::now() < first_deadline});
      }
    });
    ws->SetReadDeadline(first_deadline);
    std::string msg;
    std::string err;
    while ((err = ErrorText(ws->Read(msg))).empty()) {
      if (!ws->WriteText("t:" + msg).ok()) break;
    }
    ended.set_value(err);
  };
  auto ended_future = ended.get_future();
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  ASSERT_OK(c.Ping("keep me"));
  auto seen_future = seen.get_future();
  ASSERT_EQ(seen_future.wait_for(30s), std::future_status::ready)
      << "no ping reached the handler; the session ended with: "
      << (ended_future.wait_for(0s) == std::future_status::ready ? ended_future.get() : "(still reading)");
  auto [payload, in_time] = seen_future.get();
  EXPECT_EQ(payload, "keep me");
  ASSERT_TRUE(in_time) << "the ping came after the first deadline: the machine is too slow for this test";
  // The first deadline passes: had the ping not moved it, the session's read would end here.
  std::this_thread::sleep_until(first_deadline + 200ms);
  ASSERT_EQ(ended_future.wait_for(0s), std::future_status::timeout)
      << "the session stopped reading: " << ended_future.get();
  ASSERT_OK(c.WriteText("still"));
  std::string got;
  ASSERT_OK(c.Read(got));
  EXPECT_EQ(got, "t:still");
  EXPECT_EQ(c.Pongs(), std::vector<std::string>{"keep me"});
  ASSERT_OK(c.Close(1000, ""));
  ASSERT_EQ(ended_future.wait_for(30s), std::future_status::ready);
}

TEST_P(WsTest, ReadDeadlineExpires) {
  std::promise<std::pair<std::string, std::string>> result;
  session_ = [&result](std::shared_ptr<net::WebSocket> ws) {
    ws->SetReadDeadline(net::WebSocket::Clock::now() + 100ms);
    std::string msg;
    std::string first = ErrorText(ws->Read(msg));
    // Writing still works after a read time-out, so a last frame can tell the client why.
    (void)ws->WriteText("after timeout: " + first);
    ws->SetReadDeadline(std::nullopt);
    std::string second = ErrorText(ws->Read(msg));
    result.set_value({first, second});
  };
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  std::string got;
  ASSERT_OK(c.Read(got));
  EXPECT_EQ(got, "after timeout: i/o timeout");
  auto [first, second] = result.get_future().get();
  EXPECT_EQ(first, "i/o timeout");
  EXPECT_EQ(second, "i/o timeout");  // a failed read stays failed
}

TEST_P(WsTest, DeadlineInThePastFailsAtOnce) {
  std::promise<std::string> result;
  session_ = [&result](std::shared_ptr<net::WebSocket> ws) {
    ws->SetReadDeadline(net::WebSocket::Clock::now() - 1s);
    std::string msg;
    result.set_value(ErrorText(ws->Read(msg)));
  };
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  EXPECT_EQ(result.get_future().get(), "i/o timeout");
}

TEST_P(WsTest, CloseFrameCodeAndReason) {
  std::promise<std::string> read_after;
  session_ = [&read_after](std::shared_ptr<net::WebSocket> ws) {
    EXPECT_OK(ws->WriteClose(4000, "Closing due to opening a new connection."));
    EXPECT_FALSE(ws->WriteClose(4000, "again").ok());
    std::string msg;
    read_after.set_value(ErrorText(ws->Read(msg)));  // ends when the client answers the close
  };
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  std::string got;
  std::string err = ErrorText(c.Read(got));
  EXPECT_EQ(err.rfind("closed", 0), 0u) << err;
  EXPECT_EQ(c.CloseCode(), 4000);
  EXPECT_EQ(c.CloseReason(), "Closing due to opening a new connection.");
  EXPECT_NE(read_after.get_future().get(), "");
}

TEST_P(WsTest, ClientCloseReachesReader) {
  std::promise<utils::Result<void>> result;
  session_ = [&result](std::shared_ptr<net::WebSocket> ws) {
    std::string msg;
    result.set_value(ws->Read(msg));
  };
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  ASSERT_OK(c.Close(1000, "bye"));
  utils::Result<void> read = result.get_future().get();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), "websocket: close 1000: bye");
  EXPECT_EQ(read.error().GetCode(), utils::Error::Code::kConnection);
}

TEST_P(WsTest, CloseWithoutCloseFrame) {
  std::promise<std::string> result;
  session_ = [&result](std::shared_ptr<net::WebSocket> ws) {
    ws->Close();
    std::string msg;
    result.set_value(ErrorText(ws->Read(msg)));
    ws->Close();  // twice is harmless
  };
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  std::string got;
  std::string err = ErrorText(c.Read(got));
  EXPECT_NE(err, "");
  EXPECT_NE(err.rfind("closed", 0), 0u) << "a close frame came: " << err;
  EXPECT_EQ(c.CloseCode(), 0);
  EXPECT_EQ(result.get_future().get(), "use of closed network connection");
}

TEST_P(WsTest, PeerDropGivesAbnormalClosure) {
  std::promise<std::string> result;
  session_ = [&result](std::shared_ptr<net::WebSocket> ws) {
    std::string msg;
    result.set_value(ErrorText(ws->Read(msg)));
  };
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  c.Drop();
  EXPECT_NE(result.get_future().get(), "");
}

TEST_P(WsTest, ManyWritersOneReader) {
  constexpr int kWriters = 8, kEach = 200, kClientMessages = 300;
  std::promise<int> received;
  session_ = [&received](std::shared_ptr<net::WebSocket> ws) {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([ws, w] {
        for (int i = 0; i < kEach; ++i) {
          // Sizes vary up to 64 KiB so that frames take several socket writes.
          size_t len = static_cast<size_t>((w * 7919 + i * 104729) % 65536);
          std::string msg = std::to_string(w) + ":" + std::to_string(i) + ":" + std::to_string(len) + ":";
          msg.append(len, static_cast<char>('a' + (w + i) % 26));
          ASSERT_OK(ws->WriteText(msg));
        }
      });
    }
    int count = 0;
    std::string msg;
    while (count < kClientMessages && ws->Read(msg).ok()) ++count;
    for (auto& t : writers) t.join();
    received.set_value(count);
    std::string rest;
    (void)ws->Read(rest);  // until the client goes
  };
  net::WsClient c(Options());
  ASSERT_OK(Connect(c));
  // The client writes while it reads, so the server's reader works while its writers do.
  std::map<int, int> next;
  int got_total = 0, sent = 0;
  while (got_total < kWriters * kEach) {
    if (sent < kClientMessages) {
      ASSERT_OK(c.WriteText("c" + std::to_string(sent++)));
    }
    std::string msg;
    ASSERT_OK(c.Read(msg));
    ++got_total;
    // "w:i:len:" then len copies of one letter: anything interleaved breaks the pattern.
    size_t p1 = msg.find(':'), p2 = msg.find(':', p1 + 1), p3 = msg.find(':', p2 + 1);
    ASSERT_NE(p3, std::string::npos);
    int w = std::stoi(msg.substr(0, p1)), i = std::stoi(msg.substr(p1 + 1, p2 - p1 - 1));
    size_t len = std::stoul(msg.substr(p2 + 1, p3 - p2 - 1));
    ASSERT_EQ(msg.size(), p3 + 1 + len);
    ASSERT_EQ(msg.find_first_not_of(static_cast<char>('a' + (w + i) % 26), p3 + 1), std::string::npos);
    ASSERT_EQ(next[w], i) << "writer " << w << " out of order";
    next[w] = i + 1;
  }
  while (sent < kClientMessages) ASSERT_OK(c.WriteText("c" + std::to_string(sent++)));
  EXPECT_EQ(received.get_future().get(), kClientMessages);
}

TEST_P(WsTest, WriteWaitIsBounded) {
  std::promise<std::pair<int, std::string>> result;
  std::promise<std::string> reader_end;
  session_ = [&](std::shared_ptr<net::WebSocket> ws) {
    ws->SetWriteTimeout(300ms);
    std::thread reader([ws, &reader_end] {
      std::string msg;
      reader_end.set_value(ErrorText(ws->Read(msg)));
    });
    std::string chunk(64 * 1024, 'x');
    std::string err;
    int written = 0;
    // The client never reads: the socket buffers fill and a write must give up.
    while (written < 100000 && (err = ErrorText(ws->WriteText(chunk))).empty()) ++written;
    result.set_value({written, err});
    reader.join();
  };
  net::ClientOptions o = Options();
  o.receive_buffer = 4096;
  net::WsClient c(o);
  ASSERT_OK(Connect(c));
  auto [written, err] = result.get_future().get();
  EXPECT_LT(written, 100000);
  EXPECT_EQ(err, "i/o timeout");
  // The stuck connection is closed, so its reader loop ends too.
  EXPECT_NE(reader_end.get_future().get(), "");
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

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
