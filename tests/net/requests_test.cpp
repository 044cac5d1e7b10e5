// Requests that a hostile client shapes: bodies larger than their route takes or sent to a
// guard that refuses them, bodies that trickle in, framing that front proxies read differently,
// paths that would write headers of their own, and a flood of connections past the descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/dump.hpp"
#include "net/client/client.hpp"
#include "net/server.hpp"
#include "raw_client.hpp"

namespace {

using namespace std::chrono_literals;

using nettest::RawClient;

// Reads the three-digit code of an HTTP/1.1 status line, so "HTTP/1.1 413 ..." gives substr(9, 3)
// = 413. Any other start, or fewer than 12 bytes, gives 0, so an empty read never matches an
// expected status.
int Status(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

// Each test passes Start only the ServerOptions it cares about and gets the same routes. The
// atomics hold what the echo handler and the /guarded middleware saw; server threads write them
// while the test thread reads them.
class RequestsTest : public ::testing::Test {
 protected:
  void Start(net::ServerOptions o) {
    o.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which Port() then reports.
    o.port = 0;
    // Every body route answers with the size of the body it got, so a reply shows whether the
    // whole body arrived. handled_ lets a test prove no handler ran.
    auto echo = [this](net::Request& req, net::Response& res) {
      ++handled_;
      res.body = "body:" + std::to_string(req.body.size());
    };
    router_.Handle("/none", echo, {"GET"});
    // /small takes at most 16 bytes. /default falls back to body_limit and body_timeout, and
    // /upload to upload_limit and upload_timeout, as each test sets them.
    router_.Handle("/small", echo, {"POST"}, net::RouteOptions::BodyLimit(16));
    router_.Handle("/default", echo, {"POST"});
    router_.Handle("/upload", echo, {"POST"}, net::RouteOptions::Upload());
    // Copies a query value straight into a response header. For a value holding CR LF, the
    // injection test expects a 500 instead of a forged header line.
    router_.Handle("/header", [](net::Request& req, net::Response& res) {
      res.headers.Set("X-Echo", req.QueryParam("v"));
    });
    net::Router& guarded = router_.Group("/guarded");
    guarded.Use([this](net::HandlerFunc next) {
      return [this, next](net::Request& req, net::Response& res) {
        // The guard records how much body it held and whether more was pending when it ran.
        // Without X-Key: ok it answers 401, and the handler never runs.
        ++guard_runs_;
        guard_saw_ = req.body.size();
        guard_pending_ = req.body_pending;
        if (req.headers.Get("X-Key") != "ok") return res.WriteHeader(401);
        next(req, res);
      };
    });
    // 1 GiB (1 << 30) is far above the 200 MB announced below, so a refusal of those comes from
    // the guard, not from a limit.
    guarded.Handle("/upload", echo, {"POST"}, net::RouteOptions::BodyLimit(std::size_t(1) << 30));
    server_ = std::make_unique<net::Server>(o, router_);
    ASSERT_TRUE(server_->Start().ok());
  }
  uint16_t Port() const { return server_->Port(); }

  std::atomic<int> handled_{0};
  std::atomic<int> guard_runs_{0};
  std::atomic<std::size_t> guard_saw_{0};
  std::atomic<bool> guard_pending_{false};
  net::Router router_;
  std::unique_ptr<net::Server> server_;
};

// Only the headers are sent: a server that waited for the body would never answer.
TEST_F(RequestsTest, BodiesPastTheirRouteAreRefusedBeforeTheyAreRead) {
  net::ServerOptions o;
  // Ordinary bodies get 64 bytes and uploads 1024. Each case announces one byte over the limit
  // that applies, or a body to a route that takes none.
  o.body_limit = 64;
  o.upload_limit = 1024;
  Start(o);
  struct Case {
    const char* head;
    int status;
  };
  // A GET route that takes no body refuses even 1 byte. The unknown path gets 404 and the wrong
  // method 405 before size matters, and the guard's 401 wins despite the route's 1 GiB limit.
  const Case cases[] = {
      {"GET /none HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n", 413},
      {"GET /none HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n", 413},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413},
      {"POST /default HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n", 413},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", 413},
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n", 404},
      {"POST /none HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n", 405},
      // The guard has the first few KiB of 200 MB.
      {"POST /guarded/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n", 401},
      {"POST /guarded/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\nExpect: 100-continue\r\n\r\n",
       401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RawClient client(Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.head);
    // Without Expect, the client sends twice kDumpBodyBytes of body so the server has bytes in
    // hand when the guard runs. With Expect, no body is sent at all.
    if (std::string_view(c.head).find("guarded") != std::string_view::npos &&
        std::string_view(c.head).find("Expect") == std::string_view::npos) {
      client.Send(std::string(2 * net::kDumpBodyBytes, 'g'));
    }
    // ReadHead stops at the blank line after the headers. The 10 s read bound turns a server that
    // waits for the body into a failed status instead of a hang.
    EXPECT_EQ(Status(client.ReadHead()), c.status);
  }
  // No case reached a handler: every refusal came from the server or the guard.
  EXPECT_EQ(handled_, 0);

  // A chunked body finds its limit as it comes.
  RawClient chunked(Port());
  // Hex 10 is 16 bytes, exactly /small's limit. The next one-byte chunk makes 17, so the 413 comes
  // mid-body, before any last chunk is sent.
  chunked.Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n");
  EXPECT_EQ(Status(chunked.ReadHead()), 413);

  // Within their limits, all are served, on one connection.
  RawClient fine(Port());
  // Bodies exactly at their limit are served: 16 bytes to /small, then 1024 to /upload on the same
  // connection, so the first reply left it open.
  fine.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
  EXPECT_NE(fine.ReadHead().find("HTTP/1.1 200"), std::string::npos);
  fine.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'u'));
  EXPECT_NE(fine.ReadHead().find("HTTP/1.1 200"), std::string::npos);
}

// The guard runs once, on the headers and the first few KiB; the handler gets the whole body.
TEST_F(RequestsTest, GuardsRunBeforeALargeBodyIsRead) {
  net::ServerOptions o;
  o.upload_limit = 1 << 20;
  Start(o);
  for (bool expect : {false, true}) {
    SCOPED_TRACE(expect);
    guard_runs_ = 0;
    net::HttpClient http("127.0.0.1", Port());
    net::Headers h;
    h.Add("X-Key", "ok");
    if (expect) h.Add("Expect", "100-continue");
    net::HttpReply reply;
    std::string body(200000, 'b');
    // The full 200000-byte body goes out both with and without waiting for 100 Continue. The
    // checks below show the handler got all of it, while the guard ran once on under 100000 bytes
    // with more still pending.
    ASSERT_TRUE(http.Do("POST", "/guarded/upload", h, body, reply).ok());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "body:200000");
    EXPECT_EQ(guard_runs_, 1);
    EXPECT_TRUE(guard_pending_);
    EXPECT_LT(guard_saw_, 100000u);
    // A small body is read before the guard runs, and once.
    guard_runs_ = 0;
    // A 4-byte body on the same client is read whole before the guard, which still runs only once.
    ASSERT_TRUE(http.Do("POST", "/guarded/upload", h, "tiny", reply).ok());
    EXPECT_EQ(reply.body, "body:4");
    EXPECT_EQ(guard_runs_, 1);
  }
}

TEST_F(RequestsTest, BodiesThatTrickleInAreCutOffExceptOnUploadRoutes) {
  net::ServerOptions o;
  o.body_timeout = 300ms;
  o.upload_timeout = 20s;
  Start(o);
  RawClient slow(Port());
  // Announces 10 bytes but sends 2. After the 300 ms body_timeout the server must close without
  // any reply, well inside RawClient's 10 s bound, and closed tells which of the two ended the
  // read.
  slow.Send("POST /default HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  bool closed = false;
  std::string got = slow.ReadAll(&closed);
  EXPECT_TRUE(closed) << "the server still waits for the rest of the body";
  EXPECT_EQ(got, "");

  RawClient upload(Port());
  upload.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  // The other 8 bytes come after 600 ms, past the ordinary bound but inside upload_timeout, and
  // the request is still served.
  std::this_thread::sleep_for(600ms);  // twice the bound of other bodies
  upload.Send("cdefghij");
  EXPECT_EQ(Status(upload.ReadHead()), 200);
}

TEST_F(RequestsTest, FramingThatProxiesReadDifferentlyIsRefused) {
  Start({});
  struct Case {
    std::string request;
    int status;
  };
  const std::string chunked = "POST /default HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Folded header lines, whether continued with a space or a tab, get 400, while two separate
  // headers pass. Chunk sizes written with 20 hex digits get 400 even when the value is small.
  // Sixteen digits, a last chunk written as 000, and a chunk extension are accepted.
  const Case cases[] = {
      {"GET /none HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400},
      {"GET /none HTTP/1.1\r\nHost: x\r\nX-A: one\r\n\ttwo\r\n\r\n", 400},
      {"GET /none HTTP/1.1\r\nHost: x\r\nX-A: one\r\nX-B: two\r\n\r\n", 200},
      {chunked + "00000000000000000003\r\nabc\r\n0\r\n\r\n", 400},
      {chunked + "3\r\nabc\r\n00000000000000000000\r\n\r\n", 400},
      {chunked + "0000000000000003\r\nabc\r\n0\r\n\r\n", 200},
      {chunked + "0003;ext=1\r\nabc\r\n000\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(Port());
    client.Send(c.request);
    EXPECT_EQ(Status(client.ReadHead()), c.status);
  }
}

TEST_F(RequestsTest, RepliesCarryNoHeaderLinesOfTheRequests) {
  Start({});
  struct Case {
    const char* target;
    int status;
    const char* location;
  };
  // Each target would put CR LF or a backslash into the reply if it were copied raw. Cleanup keeps
  // %0D%0A and %5C encoded in Location and resolves %2e%2e like .., so /a/%2e%2e//b goes to /b. A
  // header value holding CR LF gives 500.
  const Case cases[] = {
      {"/v1//x%0D%0AInjected:%20yes", 301, "/v1/x%0D%0AInjected:%20yes"},
      {"/./%5Cevil.example/login", 301, "/%5Cevil.example/login"},
      {"/a/%2e%2e//b?q=1", 301, "/b?q=1"},
      {"/header?v=a%0D%0AInjected:%20yes", 500, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient client(Port());
    // A second request with Connection: close follows in the same write, so ReadAll returns when
    // the server closes. An injected line in either reply would then be found in the text.
    client.Send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\nGET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = client.ReadAll();
    EXPECT_EQ(Status(all), c.status) << all;
    EXPECT_EQ(all.find("\nInjected"), std::string::npos) << all;
    EXPECT_EQ(all.find('\\'), std::string::npos) << all;
    if (c.location != nullptr) {
      EXPECT_NE(all.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos) << all;
    }
  }
}

// Past the reserve of descriptors a new client gets an answer instead of waiting unseen.
TEST_F(RequestsTest, NewConnectionsPastTheDescriptorReserveAreAnswered) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  rlimit low = rl;
  low.rlim_cur = 256;
  // Only the soft limit drops, to 256; rl keeps the old limits for restoring at the end.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Start({});
  std::vector<std::unique_ptr<RawClient>> held;
  int refused = 0;
  // Opens connections one at a time, each answered before the next, until one gets 503. With 256
  // descriptors, the reserve must show as that refusal, not as a client that connects and hears
  // nothing.
  for (int i = 0; i < 256 && refused == 0; ++i) {
    auto c = std::make_unique<RawClient>(Port());
    if (!c->Connected()) break;
    c->Send("GET /none HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = c->ReadHead();
    if (Status(head) == 503) ++refused;
    // An empty head means the connection got no reply before the read bound or the close.
    ASSERT_NE(head, "") << "connection " << i << " got no answer";
    held.push_back(std::move(c));  // kept alive: its descriptor stays taken
  }
  // Fails if connections stopped, or 256 were answered, without a single 503.
  EXPECT_EQ(refused, 1);
  held.clear();
  server_.reset();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);

  // Raised to the hard limit, as the service does at start.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max > 256) {
    // This part runs only when the hard limit is finite and above 256, so there is a higher limit
    // to raise to. RaiseDescriptorLimit must return the new soft limit, and it must equal the hard
    // limit.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(net::RaiseDescriptorLimit(), rl.rlim_max);
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, rl.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
}

TEST(Dump, BodyIsBoundedAndEscaped) {
  net::Request req;
  req.method = "POST";
  req.target = "/x";
  req.headers.Add("X-A", "v\x1b[31m");
  // The 1 MiB tail pushes the body far past kDumpBodyBytes, so the dump must stay within that
  // bound plus 512 bytes. The start checks that CR LF becomes \r\n and that a backslash is
  // doubled, so the text stays on one log line.
  req.body = "line\r\n2026/01/01 00:00:00 forged entry\\" + std::string(1 << 20, 'z');
  std::string dump = net::DumpRequest(req);
  EXPECT_LT(dump.size(), net::kDumpBodyBytes + 512);
  std::string body = dump.substr(dump.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.find('\n'), std::string::npos);
  EXPECT_EQ(body.find('\r'), std::string::npos);
  EXPECT_EQ(body.rfind("line\\r\\n2026/01/01 00:00:00 forged entry\\\\zzz", 0), 0u) << body.substr(0, 80);
  EXPECT_NE(body.find("more bytes not shown"), std::string::npos);
  // Header values get the same escaping: the ESC byte is shown as \x1b.
  EXPECT_NE(dump.find("X-A: v\\x1b[31m\r\n"), std::string::npos);
}

// Escapes count against the bound: a body of control bytes takes no more log text than any other.
TEST(Dump, EscapedBodyIsBoundedInCharacters) {
  net::Request req;
  req.method = "POST";
  req.target = "/x";
  // Each 0x01 byte escapes to four characters, so only kDumpBodyBytes / 4 bytes fit. With a bound
  // of 4096, 1024 escapes would be shown and 3072 bytes counted as not shown.
  req.body = std::string(net::kDumpBodyBytes, '\x01');
  std::string body = net::DumpRequest(req);
  body = body.substr(body.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, [] {
    std::string want;
    for (std::size_t i = 0; i < net::kDumpBodyBytes / 4; ++i) want += "\\x01";
    return want + "...[" + std::to_string(net::kDumpBodyBytes - net::kDumpBodyBytes / 4) + " more bytes not shown]";
  }());
}

// The body of an upload route is never shown: its announced size and its file's name stand for it.
TEST(Dump, UploadBodiesShowOnlyTheirSizeAndFileName) {
  // The file name in the part carries a directory path and an escape byte. Only the base name,
  // escaped, may be shown, and neither the path nor the content.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"tvnFile\"; filename=\"C:/Users/ann/Notes\x1b.tvn\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\nSQLite format 3";
  struct Case {
    const char* name;
    std::string content_type;
    std::string length;  // empty: none announced
    bool pending;
    std::string shown;
  };
  // The size shown is the announced Content-Length while the body is pending, "size not announced"
  // when it is pending without one, and the bytes in hand when the whole body is there. The file
  // name appears only for multipart forms.
  const Case cases[] = {
      {"form with a file", "multipart/form-data; boundary=b", "123456", true,
       "[upload body not shown: 123456 bytes, file \"Notes\\x1b.tvn\"]"},
      {"chunked form", "multipart/form-data; boundary=b", "", true,
       "[upload body not shown: size not announced, file \"Notes\\x1b.tvn\"]"},
      {"whole body without a length", "application/json", "", false,
       "[upload body not shown: " + std::to_string(part.size()) + " bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request req;
    req.method = "POST";
    req.target = "/v1/projects/file";
    req.headers.Add("Content-Type", c.content_type);
    if (!c.length.empty()) req.headers.Add("Content-Length", c.length);
    req.body = part;
    req.body_pending = c.pending;
    req.context[net::kUploadRouteContext] = true;
    std::string dump = net::DumpRequest(req);
    EXPECT_EQ(dump.substr(dump.find("\r\n\r\n") + 4), c.shown);
    EXPECT_EQ(dump.find("SQLite"), std::string::npos);
    EXPECT_EQ(dump.find("Users"), std::string::npos);
  }
}

TEST(Dump, SecretsOfAnyNameAndEncodingAreRedacted) {
  // Secret query parameters must be hidden whatever their letter case, whether they follow ; or &,
  // and whether their letters are encoded once or twice or their = is encoded. The keep=visible
  // parameter after them must still show.
  const char* queries[] = {
      "ticket=SECRET",        "x=1;ticket=SECRET",   "TICKET=SECRET",         "tic%6Bet=SECRET",
      "ticket%3DSECRET",      "access_token=SECRET", "api_key=SECRET",        "x=1&Key=SECRET",
      "tic%256Bet=SECRET",    "Authorization=SECRET", "a=1;b=2;cookie=SECRET",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    net::Request req;
    req.method = "GET";
    req.target = std::string("/v1/tolvane?") + q + "&keep=visible";
    std::string dump = net::DumpRequest(req);
    EXPECT_EQ(dump.find("SECRET"), std::string::npos) << dump;
    EXPECT_NE(dump.find("keep=visible"), std::string::npos) << dump;
  }
  net::Request req;
  req.method = "GET";
  req.target = "/x";
  // The values of these headers must not show, including prefixed names. Cookie shows as
  // [redacted], while the unrelated header stays visible.
  for (const char* name : {"Authorization", "X-Forwarded-Authorization", "Cookie", "X-Api-Key", "X-Auth-Token",
                           "x-ticket", "Proxy-Authorization"}) {
    req.headers.Add(name, "SECRET");
  }
  req.headers.Add("X-Other", "visible");
  std::string dump = net::DumpRequest(req);
  EXPECT_EQ(dump.find("SECRET"), std::string::npos) << dump;
  EXPECT_NE(dump.find("X-Other: visible\r\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Cookie: [redacted]\r\n"), std::string::npos) << dump;
}

}  // namespace
