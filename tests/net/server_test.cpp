// The HTTP server over real sockets: keep-alive, worker threads, request dumps, TLS settings.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "net/dump.hpp"
#include "support.hpp"
#include "support/result.hpp"

namespace {

TEST(Server, ChosenPortAndKeepAlive) {
  net::Router r;
  r.Handle("/who", [](net::Request& req, net::Response& res) { res.Write(req.remote_address); });
  nettest::TestServer server(r);
  // The port asked for is 0, so a non-zero Port() means the one the OS chose was recorded after
  // listening.
  ASSERT_NE(server.Port(), 0);
  net::HttpClient client("127.0.0.1", server.Port());
  net::HttpReply a, b;
  ASSERT_OK(client.Get("/who", a));
  ASSERT_OK(client.Get("/who", b));
  EXPECT_EQ(a.status, 200);
  // rfind(prefix, 0) == 0 tests for a prefix: remote_address is "host:port" of the peer.
  EXPECT_EQ(a.body.rfind("127.0.0.1:", 0), 0u);
  // The same client port twice: both requests came on one connection.
  EXPECT_EQ(a.body, b.body);
  // The reply carries a Content-Length equal to the body size, plus a Date header.
  EXPECT_EQ(a.headers.Get("Content-Length"), std::to_string(a.body.size()));
  EXPECT_TRUE(a.headers.Has("Date"));
}

TEST(Server, ListenFailureIsReported) {
  net::Router r;
  nettest::TestServer first(r);
  net::ServerOptions o;
  o.host = "127.0.0.1";
  // first still holds this port, so binding a second server to it must fail.
  o.port = first.Port();
  net::Server second(o, r.AsHandler());
  auto listened = second.Listen();
  // Listen reports the bind failure as an error result with a message, rather than throwing.
  ASSERT_FALSE(listened.ok());
  EXPECT_NE(listened.error().Message(), "");
}

TEST(Server, BlockingHandlerDoesNotHoldOthers) {
  // One I/O thread, and /release is sent only once /wait's handler is blocked: if handlers ran
  // on the I/O thread, /release could never be read and its call would time out.
  net::Router r;
  // entered tells the test that /wait's handler has started. The shared future is copyable, so the
  // handler lambda can hold its own copy. The once_flag lets free_wait run from both /release and
  // the test's end without a second set_value, which would throw.
  std::promise<void> entered;
  std::promise<void> release;
  std::once_flag released_once;
  auto free_wait = [&] { std::call_once(released_once, [&] { release.set_value(); }); };
  auto released = release.get_future().share();
  r.Handle("/wait", [released, &entered](net::Request&, net::Response& res) {
    entered.set_value();
    released.wait();
    res.Write("waited");
  });
  r.Handle("/release", [&free_wait](net::Request&, net::Response& res) {
    free_wait();
    res.Write("released");
  });
  net::ServerOptions o;
  o.host = "127.0.0.1";
  // A single I/O thread makes the test meaningful: with more threads, /release could be read by
  // another one.
  o.io_threads = 1;
  net::Server server(o, r.AsHandler());
  ASSERT_TRUE(server.Start().ok());
  // /wait is sent from another thread, since its Get blocks until the handler is released.
  auto waiting = std::async(std::launch::async, [&] {
    net::HttpClient c("127.0.0.1", server.Port());
    net::HttpReply reply;
    auto got = c.Get("/wait", reply);
    return got.ok() ? reply.body : "error: " + got.error().Message();
  });
  // Waits for the handler to start blocking, bounded at 30 s so a lost request fails the test
  // instead of hanging.
  bool blocked = entered.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  std::string err = "no request to /wait arrived";
  net::HttpReply reply;
  if (blocked) {
    net::ClientOptions co;
    // A short timeout makes a /release that is never read show up as an error rather than a hang.
    co.timeout = std::chrono::seconds(5);
    net::HttpClient c("127.0.0.1", server.Port(), co);
    err = testutil::ErrorText(c.Get("/release", reply));
  }
  free_wait();  // whatever happened, the blocked handler must end before the server stops
  // The waiting call must still complete normally once released.
  EXPECT_EQ(waiting.get(), "waited");
  ASSERT_EQ(err, "") << "a request was not served while a handler blocked";
  EXPECT_EQ(reply.body, "released");
}

TEST(Server, DumpKeepsBodyAndRedacts) {
  net::Router r;
  r.Handle("/dump", [](net::Request& req, net::Response& res) {
    // The redact list is lower case, yet the header was sent as "Authorization", so names are
    // matched without regard to case.
    res.Write(net::DumpRequest(req, {"authorization"}));
    res.Write("|");
    res.Write(req.body);
  });
  nettest::TestServer server(r);
  net::HttpClient client("127.0.0.1", server.Port());
  net::Headers h;
  h.Add("Authorization", "Bearer secret");
  h.Add("X-Other", "v");
  net::HttpReply reply;
  ASSERT_OK(client.Do("POST", "/dump?x=1", h, "hello", reply));
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  // The dump starts with the request line, query included, and then the Host header the client
  // sent.
  EXPECT_EQ(reply.body.rfind("POST /dump?x=1 HTTP/1.1\r\nHost: " + host + "\r\n", 0), 0u) << reply.body;
  EXPECT_NE(reply.body.find("Authorization: [redacted]\r\n"), std::string::npos);
  EXPECT_NE(reply.body.find("X-Other: v\r\n"), std::string::npos);
  EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  // The dump ends with the body after the blank line. The raw body after "|" shows that reading
  // the body for the dump still leaves it in req.body.
  EXPECT_NE(reply.body.find("\r\n\r\nhello|hello"), std::string::npos);
}

TEST(Server, ExpectContinueAndLargeBody) {
  net::Router r;
  r.Handle("/size", [](net::Request& req, net::Response& res) { res.Write(std::to_string(req.body.size())); });
  nettest::TestServer server(r);
  net::HttpClient client("127.0.0.1", server.Port());
  net::Headers h;
  h.Add("Expect", "100-continue");
  net::HttpReply reply;
  std::string body(3 * 1024 * 1024, 'x');  // beyond the 1 MiB default limits of common servers
  ASSERT_OK(client.Do("POST", "/size", h, body, reply));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::to_string(body.size()));
}

TEST(Server, HandlerExceptionGives500) {
  net::Router r;
  r.Handle("/throw", [](net::Request&, net::Response&) { throw std::runtime_error("boom"); });
  nettest::TestServer server(r);
  net::HttpClient client("127.0.0.1", server.Port());
  net::HttpReply reply;
  ASSERT_OK(client.Get("/throw", reply));
  // An exception escaping a handler becomes a 500 reply rather than a dropped connection.
  EXPECT_EQ(reply.status, 500);
  ASSERT_OK(client.Get("/throw", reply));  // the connection survives
  EXPECT_EQ(reply.status, 500);
}

TEST(Server, TlsSettings) {
  // TestCertificate clears cert when the openssl command failed.
  ASSERT_NE(nettest::TestCertificate().cert, "") << "openssl could not make a certificate";
  net::Router r;
  r.Handle("/", [](net::Request&, net::Response& res) { res.Write("ok"); });
  // The server uses ServiceTls: TLS 1.2 minimum, two AES256 suites with the GCM one listed first,
  // groups P-521, P-384 and P-256, server cipher order preferred, and only http/1.1 for ALPN.
  nettest::TestServer server(r, /*tls=*/true);

  struct Case {
    const char* name;
    net::ClientOptions o;
    bool ok;
    const char* cipher;  // "" = do not check
    const char* alpn;
  };
  // Builds client options with TLS on, then lets the case adjust them.
  auto opts = [](auto f) {
    net::ClientOptions o;
    o.tls = true;
    f(o);
    return o;
  };
  Case cases[] = {
      {"default client (TLS 1.3)", opts([](auto&) {}), true, "", ""},
      {"verified against the CA", opts([](auto& o) { o.ca_file = nettest::TestCertificate().cert; }), true, "", ""},
      {"TLS 1.2, server order wins", opts([](auto& o) {
         // The client lists the CBC suite first, but the server's order picks GCM.
         o.tls_max_version = "TLS1.2";
         o.tls_ciphers = "ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384";
       }),
       true, "ECDHE-RSA-AES256-GCM-SHA384", ""},
      {"TLS 1.2, CBC suite only", opts([](auto& o) {
         o.tls_max_version = "TLS1.2";
         o.tls_ciphers = "ECDHE-RSA-AES256-SHA";
       }),
       true, "ECDHE-RSA-AES256-SHA", ""},
      {"TLS 1.2, AES128 suite only", opts([](auto& o) {
         // The server offers no AES128 suite, so the handshake fails.
         o.tls_max_version = "TLS1.2";
         o.tls_ciphers = "ECDHE-RSA-AES128-GCM-SHA256";
       }),
       false, "", ""},
      {"TLS 1.1", opts([](auto& o) {
         // SECLEVEL=0 lets the client offer TLS 1.1 at all, and the server's TLS 1.2 minimum
         // refuses it.
         o.tls_min_version = "TLS1.1";
         o.tls_max_version = "TLS1.1";
         o.tls_ciphers = "ALL:@SECLEVEL=0";
       }),
       false, "", ""},
      {"X25519 only", opts([](auto& o) { o.tls_groups = "X25519"; }), false, "", ""},
      {"P-256 only", opts([](auto& o) { o.tls_groups = "P-256"; }), true, "", ""},
      {"ALPN h2 and http/1.1", opts([](auto& o) { o.alpn = {"h2", "http/1.1"}; }), true, "", "http/1.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bounds each call so a failing handshake ends instead of hanging.
    c.o.timeout = std::chrono::milliseconds(5000);
    net::HttpClient client("127.0.0.1", server.Port(), c.o);
    net::HttpReply reply;
    auto got = client.Get("/", reply);
    if (!c.ok) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(reply.body, "ok");
    // An empty cipher skips the check: TLS 1.3 cases leave the suite to the library.
    if (*c.cipher) {
      EXPECT_EQ(client.Tls().cipher, c.cipher);
    }
    // Cases that offer no ALPN expect "", meaning no protocol was negotiated.
    EXPECT_EQ(client.Tls().alpn, c.alpn);
  }
}

}  // namespace
