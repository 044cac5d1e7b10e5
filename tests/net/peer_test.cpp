// Whether the client of a running handler is still there: a client that shut only its sending
// side after a whole request waits for the reply and gets it whole; one that closed or reset
// its connection is gone, and the handler hears of it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "raw_client.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;

// What the handler saw: whether its client went, within `wait`.
struct Watched {
  std::promise<bool> gone;
};

// Waits for the client to go, up to `wait` (the watcher looks a few times a second, so a few
// seconds are many looks), and answers with what it saw.
void RouteWait(net::Router& r, Watched& watched, std::chrono::milliseconds wait) {
  r.Handle("/wait", [&watched, wait](net::Request& req, net::Response& res) {
    const auto until = std::chrono::steady_clock::now() + wait;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < until) {
      gone = req.client_gone != nullptr && req.client_gone->load();
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    watched.gone.set_value(gone);
    res.Write(gone ? "gone" : std::string(100000, 'x'));
  });
}

std::string_view BodyOf(std::string_view reply) {
  auto at = reply.rfind("\r\n\r\n");
  return at == std::string_view::npos ? std::string_view() : reply.substr(at + 4);
}

TEST(Peer, AHalfClosedClientGetsTheWholeReply) {
  struct Case {
    const char* version;
    const char* interim;  // sent before the reply
  };
  const Case cases[] = {
      {"HTTP/1.1", "HTTP/1.1 100 Continue\r\n\r\n"},
      // An HTTP/1.0 client must not get an interim answer.
      {"HTTP/1.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Watched watched;
    auto gone = watched.gone.get_future();
    net::Router r;
    RouteWait(r, watched, 2000ms);
    nettest::TestServer server(r);
    nettest::RawClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    client.Send(std::string("GET /wait ") + c.version + "\r\nHost: x\r\n\r\n");
    // Shut our sending side: the request is whole and we wait for the reply.
    ASSERT_EQ(::shutdown(client.Fd(), SHUT_WR), 0);
    bool closed = false;
    const std::string reply = client.ReadAll(&closed);
    ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(gone.get()) << "a half-closed client was taken as gone";
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.rfind(std::string(c.interim) + c.version + " 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
    EXPECT_EQ(BodyOf(reply), std::string(100000, 'x'));
  }
}

// A client that closed, with or without unread bytes, or reset its connection has gone.
TEST(Peer, AClientThatClosedOrResetIsGone) {
  enum class End { kClose, kReset };
  for (End end : {End::kClose, End::kReset}) {
    SCOPED_TRACE(end == End::kClose ? "close" : "reset");
    Watched watched;
    auto gone = watched.gone.get_future();
    net::Router r;
    RouteWait(r, watched, 60000ms);
    nettest::TestServer server(r);
    nettest::RawClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    client.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    if (end == End::kReset) {
      linger l{1, 0};
      ASSERT_EQ(::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    }
    client.Close();
    ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(gone.get());
  }
}

}  // namespace
