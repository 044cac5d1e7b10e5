// Which web origins may drive the local service: requests without an Origin (the desktop
// application's own client, scripts) as always; the desktop application's own origins and the
// configured ones with their origin named in the CORS replies; every other origin refused before
// anything is opened.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "controllers/local.hpp"
#include "fixture.hpp"
#include "net/client/client.hpp"
#include "support/result.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;

constexpr const char* kConfigured = " app://tolvane , https://shell.example:8443/ ";

// Fixture on SeededService, which supplies the running service_ and the directory dir_ used by the
// helpers below.
class OriginTest : public SeededService<OriginTest> {
 protected:
  // TOLVANE_ALLOWED_ORIGINS is in this process's environment only while the base setup starts the
  // service. It must be set before that call and is removed afterwards, so it does not stay in the
  // environment for later suites in the same test binary.
  static void SetUpTestSuite() {
    ::setenv("TOLVANE_ALLOWED_ORIGINS", kConfigured, 1);
    SeededService<OriginTest>::SetUpTestSuite();
    ::unsetenv("TOLVANE_ALLOWED_ORIGINS");
  }

  // With std::nullopt no Origin header is sent at all; any string, even an empty one, is sent as
  // an Origin header with that value.
  net::HttpReply Do(const std::string& method, const std::string& target, const std::optional<std::string>& origin,
                    const std::string& body = {}) {
    net::Headers h;
    if (origin) h.Add("Origin", *origin);
    return Send(method, target, h, body);
  }
  // A new client for every call. If the transport fails, EXPECT_OK records the failure and the
  // test goes on with a default-constructed reply.
  net::HttpReply Send(const std::string& method, const std::string& target, const net::Headers& h,
                      const std::string& body = {}) {
    net::HttpClient http("127.0.0.1", service_->Port());
    net::HttpReply reply;
    EXPECT_OK(http.Do(method, target, h, body, reply));
    return reply;
  }
  // Unique file names in the fixture directory, numbered by a counter shared by every test of the
  // suite. The helper never creates the file, so tests can check that the service made nothing at
  // that path.
  std::string Fresh() { return dir_->File("p" + std::to_string(counter_++) + ".tvn"); }
  static inline int counter_ = 0;
};

const std::vector<std::string> kAllowed = {
    "file://",
    "http://localhost",
    "http://localhost:3000",
    "http://127.0.0.1:5173",
    "http://[::1]:8080",
    "HTTP://LocalHost:1",
    "app://tolvane",
    "https://shell.example:8443",
};

// Look-alikes that begin with allowed text: host suffixes, userinfo before "@", a port above 65535
// or left empty, another 127.x address, the configured host without its port, and "null"/"nulls",
// which are refused unless configured (see NullOnlyWhenConfigured).
const std::vector<std::string> kRefused = {
    "",
    // What sandboxed frames and data: pages send.
    "null",
    "http://evil.example",
    "https://evil.example:443",
    "http://localhost.evil.example",
    "http://localhost:3000.evil.example",
    "http://127.0.0.1.evil.example",
    "http://localhost@evil.example",
    "http://localhost:99999",
    "http://localhost:",
    "http://127.0.0.2",
    "app://tolvane.evil",
    "https://shell.example",
    "nulls",
};

// With no Origin the reply keeps the wildcard CORS header and adds no Vary, and a plain WebSocket
// connect with no extra headers still succeeds.
TEST_F(OriginTest, WithoutOriginEverythingIsServedAsBefore) {
  std::string path = Fresh();
  net::HttpReply r = Do("GET", "/v1/projects/json?name=" + path, std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(r.headers.Has("Vary"));
  EXPECT_FALSE(std::filesystem::exists(path)) << "a conversion never makes a file";

  net::HttpReply opt = Do("OPTIONS", "/v1/projects/json", std::nullopt);
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.headers.Get("Access-Control-Allow-Origin"), "*");

  net::WsClient ws;
  EXPECT_OK(ws.Connect("127.0.0.1", service_->Port(), "/"));
}

// For each allowed origin the reply names that origin instead of "*" and adds "Vary: Origin", so a
// cache keeps replies for different origins apart.
TEST_F(OriginTest, OwnOriginsAreServedAndNamed) {
  for (const std::string& origin : kAllowed) {
    SCOPED_TRACE(origin);
    std::string path = Fresh();
    // Fresh names a file that does not exist, so this export answers with the JSON failure message
    // at status 200 (see routes_test). Only the status, the CORS headers and the JSON shape are
    // checked here.
    net::HttpReply r = Do("GET", "/v1/projects/json?name=" + path, origin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(r.headers.Get("Vary"), "Origin");
    EXPECT_TRUE(bj::parse(r.body).is_object());

    net::HttpReply opt = Do("OPTIONS", "/v1/projects/json", origin);
    EXPECT_EQ(opt.status, 200);
    EXPECT_EQ(opt.headers.Get("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(opt.headers.Get("Vary"), "Origin");
    EXPECT_EQ(opt.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");

    net::Headers h;
    h.Add("Origin", origin);
    net::WsClient ws;
    EXPECT_OK(ws.Connect("127.0.0.1", service_->Port(), "/", h));
  }
}

// Every route is refused with 403 and no CORS header, including the preflight, the import and "/".
// None of the three named files appear, so the check runs before any handler reaches the file
// system.
TEST_F(OriginTest, ForeignOriginsAreRefusedBeforeAnythingIsOpened) {
  for (const std::string& origin : kRefused) {
    SCOPED_TRACE(origin);
    std::string path = Fresh();
    std::string report = Fresh();
    std::string imported = Fresh();
    // A well-formed import of an empty project. If it were let through, it would create the
    // imported file, as the routes test shows for an empty project.
    std::string body = bj::serialize(bj::object{{"name", imported}, {"project_json", bj::object{}}});
    // All five requests are sent while the initializer list is built, before any of them is
    // checked.
    for (net::HttpReply r : {Do("GET", "/v1/projects/json?name=" + path, origin),
                             Do("GET", "/v1/projects/report?name=" + report, origin),
                             Do("POST", "/v1/projects/json", origin, body),
                             Do("OPTIONS", "/v1/projects/json", origin), Do("GET", "/", origin)}) {
      EXPECT_EQ(r.status, 403);
      EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(report));
    EXPECT_FALSE(std::filesystem::exists(imported));

    net::Headers h;
    h.Add("Origin", origin);
    net::WsClient ws;
    net::HttpReply refusal;
    // The handshake with the foreign origin fails, and the refusal reply is captured through the
    // last argument.
    EXPECT_FALSE(ws.Connect("127.0.0.1", service_->Port(), "/", h, &refusal).ok());
    EXPECT_EQ(refusal.status, 403);
  }
  // Two Origin headers, one of them the service's own: refused.
  net::HttpClient http("127.0.0.1", service_->Port());
  net::Headers two;
  two.Add("Origin", "http://localhost");
  two.Add("Origin", "http://evil.example");
  net::HttpReply r;
  // The first header alone would be allowed, so the 403 shows the service does not just take the
  // first Origin value.
  ASSERT_OK(http.Do("GET", "/v1/projects/json?name=" + Fresh(), two, {}, r));
  EXPECT_EQ(r.status, 403);
}

// A page whose host name resolves to the loopback (DNS rebinding) sends its own name as Host
// and no Origin; what a foreign page loads through tags sends no Origin but Sec-Fetch headers.
TEST_F(OriginTest, ForeignHostsAndCrossSiteLoadsAreRefused) {
  // The port as text for the Host values. The cases with port + 1 and with an extra "0" appended
  // check that the port is compared as a whole.
  const std::string port = std::to_string(service_->Port());
  // Headers are sent in the order listed, and repeated names are kept. The duplicate
  // Sec-Fetch-Site case relies on this.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Host is accepted only for a loopback name with this port, or with no port. Sec-Fetch-Site
  // "cross-site" in any case and with spaces is refused unless an allowed Origin is also sent.
  // "same-origin", "same-site" and "none" pass, and a repeated Sec-Fetch-Site that includes
  // "cross-site" is refused.
  const std::vector<Case> cases = {
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "localhost.evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1.evil.example:" + port}}, 403},
      {{{"Host", "localhost:" + std::to_string(service_->Port() + 1)}}, 403},
      {{{"Host", "localhost:" + port + "0"}}, 403},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Host", "LocalHost:" + port}}, 200},
      {{{"Host", "127.0.0.1:" + port}}, 200},
      {{{"Host", "[::1]:" + port}}, 200},
      {{{"Host", "localhost"}}, 200},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, 403},
      {{{"Sec-Fetch-Site", "Cross-Site"}, {"Sec-Fetch-Mode", "No-Cors"}}, 403},
      // A link or a window a foreign page opens.
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "nested-navigate"}, {"Sec-Fetch-Dest", "iframe"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", " CROSS-SITE "}, {"Sec-Fetch-Mode", "cors"}}, 403},
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      // A foreign page that names itself is refused by its origin.
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Origin", "https://evil.example"}}, 403},
      // The desktop application's own pages are another site to the loopback: their origin speaks.
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Origin", "app://tolvane"}}, 200},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Origin", "http://localhost:3000"}}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "no-cors"}}, 200},
      {{{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}}, 200},
      // What the desktop application opens itself.
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
    net::Headers h;
    for (const auto& [name, value] : c.headers) h.Add(name, value);
    std::string path = Fresh();
    net::HttpClient http("127.0.0.1", service_->Port());
    net::HttpReply r;
    ASSERT_OK(http.Do("GET", "/v1/projects/json?name=" + path, h, {}, r));
    EXPECT_EQ(r.status, c.status) << r.body;
    // Every case, allowed or refused, names a file that does not exist, and the export must not
    // create it.
    EXPECT_FALSE(std::filesystem::exists(path)) << "a conversion never makes a file";
    if (c.status == 403) {
      EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
    }
    // Only refused cases go on to the upgrade check.
    if (c.status == 200) continue;
    // The WebSocket upgrade is refused likewise.
    h.Add("Connection", "Upgrade");
    h.Add("Upgrade", "websocket");
    h.Add("Sec-WebSocket-Version", "13");
    h.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    // A plain HTTP client sends the handshake, so the 403 status can be read straight from the
    // reply.
    net::HttpClient upgrade("127.0.0.1", service_->Port());
    net::HttpReply u;
    ASSERT_OK(upgrade.Do("GET", "/", h, {}, u));
    EXPECT_EQ(u.status, 403);
  }
}

// What a foreign page gets by opening the conversion routes as a link or a window: nothing, and
// no file is made or touched.
TEST_F(OriginTest, CrossSiteNavigationsChangeNoFile) {
  // Both export routes are opened with the headers of a link the user followed (Sec-Fetch-User
  // "?1"). Each must answer 403 with the fixed text body and leave no file.
  for (const char* route : {"/v1/projects/json", "/v1/projects/report"}) {
    SCOPED_TRACE(route);
    std::string path = Fresh();
    net::Headers h;
    h.Add("Sec-Fetch-Site", "cross-site");
    h.Add("Sec-Fetch-Mode", "navigate");
    h.Add("Sec-Fetch-Dest", "document");
    h.Add("Sec-Fetch-User", "?1");
    net::HttpReply r = Send("GET", std::string(route) + "?name=" + path, h);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "403 cross-site request not allowed");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// "null" is allowed only when it appears in the configured list.
TEST(LocalOriginRule, NullOnlyWhenConfigured) {
  EXPECT_FALSE(controllers::LocalOriginAllowed("null", {}));
  const std::vector<std::string> configured = {"null"};
  EXPECT_TRUE(controllers::LocalOriginAllowed("null", configured));
}

// The arguments are the Host value, the service port and the configured hosts. Configured hosts
// match whole, port included, with the name compared without regard to case. Loopback names match
// only with the given port, and an empty host or a bare trailing colon is refused.
TEST(LocalOriginRule, HostsOfTheLoopbackAndConfigured) {
  const std::vector<std::string> configured = {"tolvane.internal:8080"};
  EXPECT_TRUE(controllers::LocalHostAllowed("tolvane.internal:8080", 1234, configured));
  EXPECT_TRUE(controllers::LocalHostAllowed("TOLVANE.internal:8080", 1234, configured));
  EXPECT_FALSE(controllers::LocalHostAllowed("tolvane.internal:8081", 1234, configured));
  EXPECT_FALSE(controllers::LocalHostAllowed("tolvane.internal:8080", 1234, {}));
  EXPECT_TRUE(controllers::LocalHostAllowed("[::1]:1234", 1234, {}));
  EXPECT_FALSE(controllers::LocalHostAllowed("[::1]:12345", 1234, {}));
  EXPECT_FALSE(controllers::LocalHostAllowed("localhost:", 1234, {}));
  EXPECT_FALSE(controllers::LocalHostAllowed("", 1234, {}));
}

// Configured origins match without regard to case but as a whole, so adding a port fails. Loopback
// origins allow ports up to 65535, and an Origin with a trailing slash is refused.
TEST(LocalOriginRule, ConfiguredOriginsMatchWhole) {
  const std::vector<std::string> configured = {"app://tolvane"};
  EXPECT_TRUE(controllers::LocalOriginAllowed("app://tolvane", configured));
  EXPECT_TRUE(controllers::LocalOriginAllowed("APP://Tolvane", configured));
  EXPECT_FALSE(controllers::LocalOriginAllowed("app://tolvane:1", configured));
  EXPECT_FALSE(controllers::LocalOriginAllowed("app://tolvane", {}));
  EXPECT_TRUE(controllers::LocalOriginAllowed("http://localhost:65535", {}));
  EXPECT_FALSE(controllers::LocalOriginAllowed("http://localhost:65536", {}));
  EXPECT_FALSE(controllers::LocalOriginAllowed("http://localhost:80/", {}));
}

}  // namespace
}  // namespace e2e
