// What a hostile client can do to the server and its WebSockets: bodies of an unknown coding,
// headers sent byte by byte, frames announcing huge messages, callbacks that throw, a peer
// that goes away while its request runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "net/server.hpp"
#include "net/ws_session.hpp"
#include "raw_client.hpp"
#include "support.hpp"
#include "support/result.hpp"

namespace {

using namespace std::chrono_literals;

using nettest::RawClient;

// A session whose calls are the test's own; any left empty does nothing.
struct FnHandler final : net::WsHandler {
  std::function<void(net::WsSession&, std::string&)> on_message;
  std::function<void(const std::string&)> on_end;
  std::function<void(std::string_view)> on_ping;

  // The bool argument is ignored, and the message is passed on by reference, so a callback may
  // read it or change it.
  void OnMessage(net::WsSession& s, std::string& msg, bool) override {
    if (on_message) on_message(s, msg);
  }
  void OnEnd(net::WsSession&, const std::string& why) override {
    if (on_end) on_end(why);
  }
  void OnPing(net::WsSession&, std::string_view payload) override {
    if (on_ping) on_ping(payload);
  }
};

// Each test sets handler_ and options, then calls Start once. Start fixes the host and a
// system-chosen port, registers /echo and /ws, and starts the server.
class LimitsTest : public ::testing::Test {
 protected:
  void Start(net::ServerOptions o) {
    o.host = "127.0.0.1";
    o.port = 0;
    router_.Handle("/echo", [](net::Request& req, net::Response& res) {
      res.WriteHeader(200);
      res.body = "body:" + req.body;
    });
    // Each upgrade gets its own copy of handler_, so the callbacks must be set before Start; a
    // later change to handler_ reaches only sessions opened after it.
    router_.Handle("/ws", [this](net::Request& req, net::Response& res) {
      (void)net::UpgradeSession(req, res, nullptr, std::make_shared<FnHandler>(handler_));
    });
    server_ = std::make_unique<net::Server>(o, router_.AsHandler());
    ASSERT_TRUE(server_->Start().ok());
  }
  uint16_t Port() const { return server_->Port(); }

  // The opening handshake of a WebSocket, answered with 101.
  static void Handshake(RawClient& c) {
    c.Send(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string head;
    // Reads until the blank line that ends the reply headers. An empty read means the peer closed,
    // and the check below then shows whatever did arrive.
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string more = c.ReadSome(1);
      if (more.empty()) break;
      head += more;
    }
    ASSERT_NE(head.find(" 101 "), std::string::npos) << head;
  }

  // A masked client frame header announcing `len` payload bytes.
  static std::string FrameHeader(uint8_t opcode, uint64_t len) {
    // The first byte is FIN with the opcode. The mask bit on the length byte is set because client
    // frames must be masked. Lengths under 126 fit in that byte, lengths up to 65535 use marker
    // 126 plus two big-endian bytes, and larger ones use 127 plus eight. Example: 1000 gives 0xFE,
    // 0x03, 0xE8.
    std::string h;
    h.push_back(static_cast<char>(0x80 | opcode));
    if (len < 126) {
      h.push_back(static_cast<char>(0x80 | len));
    } else if (len < 65536) {
      h.push_back(static_cast<char>(0x80 | 126));
      h.push_back(static_cast<char>(len >> 8));
      h.push_back(static_cast<char>(len & 0xff));
    } else {
      h.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
    }
    h.append(4, '\0');  // mask key 0: the payload goes as it is
    return h;
  }

  FnHandler handler_;  // copied for every session
  net::Router router_;
  std::unique_ptr<net::Server> server_;
};

// Transfer-Encoding is accepted only when chunked is named last and once, in any letter case.
// Anything else gets a single 400 and a closed connection.
TEST_F(LimitsTest, TransferEncodingMustEndInChunked) {
  Start({});
  struct Case {
    const char* coding;
    bool accepted;
  };
  const Case cases[] = {
      {"gzip", false},           {"identity", false},  {"chunked, identity", false},
      {"chunked, chunked", false}, {"gzip, chunked", true}, {"chunked", true},
      {"Chunked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    RawClient client(Port());
    ASSERT_TRUE(client.Connected());
    // The body, read as no body, would be a second request.
    std::string smuggled = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
    // Accepted codings get a valid chunked body of "abc". Rejected ones carry a complete GET as
    // their body, which would draw a second reply if the server took the body as absent.
    std::string body = c.accepted ? "3\r\nabc\r\n0\r\n\r\n" : smuggled;
    client.Send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + c.coding + "\r\n\r\n" + body);
    if (c.accepted) {
      std::string reply;
      while (reply.find("body:abc") == std::string::npos) {
        std::string more = client.ReadSome(1);
        if (more.empty()) break;
        reply += more;
      }
      EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
      EXPECT_NE(reply.find("body:abc"), std::string::npos) << reply;
      continue;
    }
    bool closed = false;
    // ReadAll reads until the server closes and reports that in closed. A reply starting with 400
    // and holding no second "HTTP/1.1" shows that nothing followed.
    std::string reply = client.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "one reply only: " << reply;
  }
}

// With a 300ms header bound, a client that sends half a request line is closed with no reply. A
// WebSocket idle for twice that bound still gets its echo afterwards.
TEST_F(LimitsTest, HeadersThatTrickleInAreCutOffButWebSocketsAreNot) {
  net::ServerOptions o;
  o.header_timeout = 300ms;
  handler_.on_message = [](net::WsSession& s, std::string& msg) { (void)s.Send("echo:" + msg); };
  Start(o);

  RawClient slow(Port());
  ASSERT_TRUE(slow.Connected());
  slow.Send("GET /echo HTTP/1.1\r\nHo");
  bool closed = false;
  std::string got = slow.ReadAll(&closed);
  EXPECT_TRUE(closed) << "the server still waits for the rest of the headers";
  EXPECT_EQ(got, "");

  // A keep-alive connection gets a fresh bound for each request's headers.
  RawClient keep(Port());
  keep.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(keep.ReadSome(1).size(), 0u);

  net::WsClient ws;
  ASSERT_OK(ws.Connect("127.0.0.1", Port(), "/ws"));
  std::this_thread::sleep_for(600ms);  // twice the header bound
  ASSERT_OK(ws.WriteText("still here"));
  std::string reply;
  EXPECT_OK(ws.Read(reply, nullptr, 10s));
  EXPECT_EQ(reply, "echo:still here");
}

// With max_message_bytes at 1000, a 1000-byte text frame is echoed as "ok:1000". A binary frame
// announcing 64 GiB and carrying three bytes gets a 1009 close at once, and the session's OnEnd
// receives a non-empty reason.
TEST_F(LimitsTest, MessagesPastTheLimitCloseWith1009BeforeAnyPayloadIsRead) {
  net::ServerOptions o;
  o.max_message_bytes = 1000;
  auto reads = std::make_shared<std::promise<std::string>>();
  handler_.on_message = [](net::WsSession& s, std::string& msg) {
    (void)s.Send("ok:" + std::to_string(msg.size()));
  };
  handler_.on_end = [reads](const std::string& why) { reads->set_value(why); };
  Start(o);

  RawClient c(Port());
  ASSERT_TRUE(c.Connected());
  Handshake(c);
  // At the limit: served.
  c.Send(FrameHeader(0x1, 1000) + std::string(1000, 'a'));
  // A short server frame is unmasked, with a two-byte header, followed here by the seven bytes of
  // "ok:1000".
  std::string echo = c.ReadSome(2 + 7);
  EXPECT_EQ(echo.substr(2), "ok:1000");
  // 64 GiB announced, three bytes sent: refused from the header alone.
  c.Send(FrameHeader(0x2, uint64_t(64) << 30) + "abc");
  std::string close = c.ReadSome(4);
  ASSERT_GE(close.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(close[0]), 0x88) << "a close frame";
  // The close payload starts with the status code in two big-endian bytes, right after the two
  // header bytes.
  EXPECT_EQ((static_cast<uint8_t>(close[2]) << 8) | static_cast<uint8_t>(close[3]), 1009);
  c.Close();
  auto done = reads->get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the session still waits";
  EXPECT_NE(done.get(), "");
}

// A ping callback throws on the I/O thread. The session's end reason must carry the exception
// text, the client's connection must close so its read fails, and a new connection must still be
// served.
TEST_F(LimitsTest, AThrowOnTheIoThreadFailsItsConnectionAndEndsItsSession) {
  auto result = std::make_shared<std::promise<std::string>>();
  handler_.on_ping = [](std::string_view) { throw std::runtime_error("ping handler failed"); };
  handler_.on_end = [result](const std::string& why) { result->set_value(why); };
  Start({});
  net::WsClient ws;
  ASSERT_OK(ws.Connect("127.0.0.1", Port(), "/ws"));
  ASSERT_OK(ws.Ping("x"));
  auto done = result->get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the session never ended";
  EXPECT_NE(done.get().find("ping handler failed"), std::string::npos);
  std::string reply;
  EXPECT_FALSE(ws.Read(reply, nullptr, 10s).ok()) << "the connection stays open";

  // The server still serves others.
  RawClient other(Port());
  other.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(other.ReadSome(12).find("200"), std::string::npos);
}

TEST_F(LimitsTest, WorkSeesThePeerCloseItsSideWhileItRuns) {
  auto watching = std::make_shared<std::promise<bool>>();  // whether the peer was gone already
  auto seen = std::make_shared<std::promise<bool>>();
  // The callback records whether Gone() was already set when the message arrived, then polls it
  // every 10ms for up to 10s; closing the client must flip the flag while the callback is still
  // running.
  handler_.on_message = [=](net::WsSession& s, std::string&) {
    // As a request runs: the work checks the flag between steps.
    watching->set_value(s.Gone()->load());
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!s.Gone()->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    seen->set_value(s.Gone()->load());
  };
  Start({});
  RawClient c(Port());
  Handshake(c);
  c.Send(FrameHeader(0x1, 2) + "hi");
  auto started = watching->get_future();
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(started.get()) << "the peer is still there";
  c.Close();
  // The wait has no timeout, but the polling loop gives up after 10s and sets false, so this fails
  // instead of hanging.
  EXPECT_TRUE(seen->get_future().get());
}

}  // namespace
