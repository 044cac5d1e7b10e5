// Peers that misbehave at the socket: a frame that arrives a few bytes at a time, a peer that
// resets in the middle of a frame, and one that resets while the reply to it is being written.
// The service must read the frame whole, end only the affected connection, go on serving the
// others, and keep no thread or descriptor of the connections that went.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "net/thread.hpp"
#include "net/ws_session.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;

// A WebSocket client written byte by byte over a bare socket, so that the test decides how the
// bytes are cut and when the connection is reset.
class RawPeer {
 public:
  explicit RawPeer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};  // a bound on every read, so that a missing reply fails instead of hanging
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends in pieces of 1, 2, 3, 1, 2, 3, ... bytes, each its own segment.
  bool SendInPieces(std::string_view data) {
    std::size_t piece = 1;
    while (!data.empty()) {
      std::size_t n = std::min(piece, data.size());
      if (!Send(data.substr(0, n))) return false;
      data.remove_prefix(n);
      piece = piece % 3 + 1;
      std::this_thread::sleep_for(1ms);  // lets each piece leave alone; nothing is timed
    }
    return true;
  }

  // The upgrade request; true when the answer is 101.
  bool Handshake() {
    if (!Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
      return false;
    }
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) return false;
      head.push_back(c);
    }
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }

  // A whole server frame's payload; empty with ok false when the connection failed first.
  std::string ReadFrame(bool& ok) {
    ok = false;
    unsigned char h[2];
    if (!ReadExact(h, 2)) return {};
    std::uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char b[2];
      if (!ReadExact(b, 2)) return {};
      len = (std::uint64_t{b[0]} << 8) | b[1];
    } else if (len == 127) {
      unsigned char b[8];
      if (!ReadExact(b, 8)) return {};
      len = 0;
      for (unsigned char x : b) len = (len << 8) | x;
    }
    std::string payload(len, '\0');
    if (len && !ReadExact(payload.data(), len)) return {};
    ok = true;
    return payload;
  }

  bool ReadSome(std::size_t n) {
    std::string buf(n, '\0');
    return ReadExact(buf.data(), n);
  }

  // Closes with a reset instead of an orderly end: whatever is in flight is lost.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool ReadExact(void* out, std::size_t n) {
    char* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// A client frame: final, masked as a client's must be.
std::string ClientFrame(std::string_view payload, unsigned char opcode = 0x1) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Descriptors and threads of this process (the directory's own descriptor counted alike).
struct Usage {
  std::size_t fds = CountEntries("/proc/self/fd");
  std::size_t threads = CountEntries("/proc/self/task");
};

// Waits, with a generous bound, until the process holds no more than `base`: connections end
// asynchronously, so their threads and sockets go a moment after the peer did.
Usage SettleTo(const Usage& base) {
  Usage now;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       (now.fds > base.fds || now.threads > base.threads) && std::chrono::steady_clock::now() < until;
       now = Usage{}) {
    std::this_thread::sleep_for(20ms);
  }
  return now;
}

class SocketFaultsTest : public ::testing::Test {
 protected:
  // Echoes each message with "t:" in front; the message "big" is answered with 16 MiB. Each
  // session's end (why its reading ended) is recorded.
  class Echo final : public net::WsHandler {
   public:
    explicit Echo(SocketFaultsTest* t) : t_(t) {}
    void OnMessage(net::WsSession& s, std::string& msg, bool) override {
      (void)s.Send(msg == "big" ? std::string(16 << 20, 'x') : "t:" + msg);
    }
    void OnEnd(net::WsSession&, const std::string& why) override {
      std::lock_guard lock(t_->mu_);
      t_->ended_.push_back(why);
      t_->cv_.notify_all();
    }

   private:
    SocketFaultsTest* t_;
  };

  void SetUp() override {
    router_.Handle("/ws", [this](net::Request& req, net::Response& res) {
      (void)net::UpgradeSession(req, res, [](const net::Request&) { return true; }, std::make_shared<Echo>(this));
    });
    server_ = std::make_unique<nettest::TestServer>(router_);
  }
  void TearDown() override {
    // The stop ends every session before it returns.
    server_.reset();
    EXPECT_TRUE(net::JoinThreads(30s));
  }

  // The end of the next session to end; "(none)" when none ends within the bound.
  std::string NextEnd() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [this] { return !ended_.empty(); })) return "(none)";
    std::string e = ended_.front();
    ended_.pop_front();
    return e;
  }

  // A well-behaved client still gets its echo.
  void ExpectServed() {
    {
      RawPeer p(server_->Port());
      ASSERT_TRUE(p.Connected());
      ASSERT_TRUE(p.Handshake());
      ASSERT_TRUE(p.Send(ClientFrame("ping?")));
      bool ok = false;
      EXPECT_EQ(p.ReadFrame(ok), "t:ping?");
      EXPECT_TRUE(ok);
      ASSERT_TRUE(p.Send(ClientFrame(std::string("\x03\xe8", 2), 0x8)));  // close 1000
      (void)p.ReadFrame(ok);  // the answer; the server then waits for this side to go
    }
    EXPECT_NE(NextEnd(), "(none)");
  }

  net::Router router_;
  std::unique_ptr<nettest::TestServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ended_;
};

TEST_F(SocketFaultsTest, FramesCutIntoPiecesReadWhole) {
  RawPeer p(server_->Port());
  ASSERT_TRUE(p.Connected());
  ASSERT_TRUE(p.Handshake());
  // Short, 16-bit and 64-bit length forms: the header and the mask split across pieces too.
  const std::string payloads[] = {"hello", std::string(300, 'm') + "end", std::string(70000, 'L') + "!"};
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload.size());
    const std::string frame = ClientFrame(payload);
    // The large one in pieces would take long: its header and first bytes are cut, the rest
    // goes in one send.
    const std::size_t cut = std::min<std::size_t>(frame.size(), 400);
    ASSERT_TRUE(p.SendInPieces(std::string_view(frame).substr(0, cut)));
    ASSERT_TRUE(p.Send(std::string_view(frame).substr(cut)));
    bool ok = false;
    EXPECT_EQ(p.ReadFrame(ok), "t:" + payload);
    ASSERT_TRUE(ok);
  }
  // Two frames in one piece are two messages.
  ASSERT_TRUE(p.Send(ClientFrame("one") + ClientFrame("two")));
  bool ok = false;
  EXPECT_EQ(p.ReadFrame(ok), "t:one");
  EXPECT_EQ(p.ReadFrame(ok), "t:two");
}

TEST_F(SocketFaultsTest, ResetInTheMiddleOfAFrameEndsOnlyThatConnection) {
  RawPeer other(server_->Port());
  ASSERT_TRUE(other.Connected());
  ASSERT_TRUE(other.Handshake());

  const std::string frame = ClientFrame(std::string(1000, 'r'));
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{6}, std::size_t{500}}) {
    SCOPED_TRACE(cut);
    RawPeer p(server_->Port());
    ASSERT_TRUE(p.Connected());
    ASSERT_TRUE(p.Handshake());
    ASSERT_TRUE(p.SendInPieces(std::string_view(frame).substr(0, cut)));
    p.Reset();
    std::string end = NextEnd();
    EXPECT_NE(end, "(none)") << "the reader of a reset connection never returned";
    EXPECT_NE(end, "");
  }
  // The connection that stayed is served as before, and so is a new one.
  ASSERT_TRUE(other.Send(ClientFrame("still here")));
  bool ok = false;
  EXPECT_EQ(other.ReadFrame(ok), "t:still here");
  ExpectServed();
}

// The reply is queued at once; the reset reaches the session through its socket, which fails
// the reply's sending and the reading.
TEST_F(SocketFaultsTest, ResetWhileTheReplyIsWrittenEndsTheConnection) {
  RawPeer p(server_->Port());
  ASSERT_TRUE(p.Connected());
  ASSERT_TRUE(p.Handshake());
  ASSERT_TRUE(p.Send(ClientFrame("big")));
  ASSERT_TRUE(p.ReadSome(4096));  // the reply is under way
  p.Reset();
  std::string end = NextEnd();
  EXPECT_NE(end, "(none)") << "the connection of a reset peer never ended";
  EXPECT_NE(end, "");
  ExpectServed();
}

TEST_F(SocketFaultsTest, ConnectionsThatFailKeepNoThreadOrDescriptor) {
  ExpectServed();  // pools and lazily made threads exist before the count
  const Usage base;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    {
      RawPeer p(server_->Port());
      ASSERT_TRUE(p.Connected());
      ASSERT_TRUE(p.Handshake());
      ASSERT_TRUE(p.SendInPieces(ClientFrame("partial").substr(0, 5)));
      p.Reset();
      EXPECT_NE(NextEnd(), "(none)");
    }
    if (round % 3 == 0) {
      RawPeer p(server_->Port());
      ASSERT_TRUE(p.Connected());
      ASSERT_TRUE(p.Handshake());
      ASSERT_TRUE(p.Send(ClientFrame("big")));
      ASSERT_TRUE(p.ReadSome(1024));
      p.Reset();
      EXPECT_NE(NextEnd(), "(none)");
    }
    {
      // Gone before the upgrade, in the middle of the request head.
      RawPeer p(server_->Port());
      ASSERT_TRUE(p.Connected());
      ASSERT_TRUE(p.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgr"));
      p.Reset();
    }
  }
  ExpectServed();
  Usage after = SettleTo(base);
  EXPECT_LE(after.fds, base.fds) << "descriptors left open";
  EXPECT_LE(after.threads, base.threads) << "threads left running";
}

}  // namespace
