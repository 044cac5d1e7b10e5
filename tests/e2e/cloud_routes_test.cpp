// The cloud route table of the running service: 404, 405 and 301 from the router without
// middleware, CORS, the health check, guarded groups, and a service log free of credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>
#include <regex>
#include <sstream>

#include "cloud.hpp"

namespace e2e {
namespace {

// Every test in this fixture talks to the same running service, so each check reads only the part
// of the service log that its own request added.
class CloudRoutesTest : public SharedCloudServiceTest {};

// Used as the token's subject, so the guarded routes see a well-formed user UUID.
constexpr const char* kUser = "5f2d7c1e-8b3a-4e6f-a1d2-3c4b5a697881";

// Builds an HS256 token with MakeToken whose payload is {"sub":"<kUser>"}.
std::string UserToken() { return MakeToken("HS256", std::string(R"({"sub":")") + kUser + R"("})"); }

TEST_F(CloudRoutesTest, RouteTable) {
  const std::string token = "Bearer " + UserToken();
  const std::string key = "Bearer " + std::string(kInternalKey);
  // A well-formed UUID path segment: project and internal routes that parse a UUID get past that
  // check, so they reach their 403, 200 or 401 answers.
  const std::string some = "/0d5e9a2b-0c55-4f0b-9d4e-6c3f2f1b7a10";
  struct Case {
    const char* method;
    // A std::string and not a const char*, because several targets are built by appending some.
    std::string target;
    std::string authorization;
    int status;
    const char* body;  // nullptr: not checked
    bool cors;         // carries the CORS origin
    bool logged;       // leaves a dump in the service log
  };
  // The redirects for "//" and "/../" are made while the path is cleaned, before any handler runs,
  // so they carry no CORS header and leave no dump. OPTIONS on /v1/projects gets 405, while
  // OPTIONS on /v1/projects/<uuid>/file gets a 200 preflight with CORS.
  const std::vector<Case> cases = {
      {"GET", "/v1/healthcheck", "", 200, "", true, true},
      {"POST", "/v1/healthcheck", "", 405, "", false, false},
      {"GET", "/v1/nowhere", "", 404, "404 page not found", false, false},
      {"GET", "/", "", 404, "404 page not found", false, false},
      {"GET", "/v1//healthcheck", "", 301, nullptr, false, false},
      {"GET", "/v1/projects/../healthcheck", "", 301, nullptr, false, false},
      {"OPTIONS", "/v1/projects", "", 405, "", false, false},
      {"OPTIONS", "/v1/projects" + some + "/file", "", 200, "", true, true},
      {"OPTIONS", "/v1/tolvane/ticket", "", 200, "", true, true},
      {"OPTIONS", "/v1/tolvane", "", 200, "", true, true},
      {"OPTIONS", "/v1/internal/partyhook", "", 405, "", false, false},
      {"GET", "/v1/projects/not-a-uuid/json", "", 401, nullptr, true, true},
      {"GET", "/v1/projects" + some, token, 405, "", false, false},
      {"GET", "/v1/projects/a/b/c", token, 404, "404 page not found", false, false},
      {"GET", "/v1/tolvane/ticket", "", 401, nullptr, true, true},
      {"POST", "/v1/tolvane/ticket", token, 405, "", false, false},
      {"POST", "/v1/projects", token, 200, nullptr, true, true},
      {"POST", "/v1/projects/file", token, 200, nullptr, true, true},
      {"POST", "/v1/projects/json", token, 200, nullptr, true, true},
      {"GET", "/v1/projects" + some + "/json", token, 403, nullptr, true, true},
      {"GET", "/v1/projects" + some + "/report", token, 403, nullptr, true, true},
      {"GET", "/v1/projects" + some + "/file", token, 403, nullptr, true, true},
      {"POST", "/v1/projects/saveas", token, 200, nullptr, true, true},
      {"DELETE", "/v1/projects" + some, token, 200, nullptr, true, true},
      {"DELETE", "/v1/projects" + some, "", 401, nullptr, true, true},
      {"POST", "/v1/internal/partyhook", key, 400, "", true, true},
      {"DELETE", "/v1/internal" + some + some, key, 200, nullptr, true, true},
      {"DELETE", "/v1/internal" + some + some, "", 401, "", true, true},
      {"GET", "/v1/internal/partyhook", key, 405, "", false, false},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the method and target, because every case runs through the same
    // checks.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // This is the log's length before the request. The substr(before) calls further down keep only
    // what this case added.
    std::size_t before = service_->Log().size();
    net::Headers h;
    // An empty authorization means the header is left out, not sent with an empty value.
    if (!c.authorization.empty()) h.Add("Authorization", c.authorization);
    net::HttpReply r = service_->Request(c.method, c.target, h);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 501) {
      boost::json::value v = boost::json::parse(r.body);
      EXPECT_TRUE(v.as_object().contains("message")) << r.body;
      EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << "one line";
    }
    // A case with cors false passes only if Get gives an empty string, so a stray CORS origin on a
    // router-made 404, 405 or 301 fails.
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), c.cors ? std::string(kWebClient) : "");
    // Only a successful preflight also lists the allowed methods and headers.
    if (c.method == std::string("OPTIONS") && c.status == 200) {
      EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
      EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"), "X-PINGOTHER, Content-Type, Authorization");
    }
    std::string added = service_->Log().substr(before);
    if (c.logged) {
      // Routes that run on the I/O threads have their dump written by a worker: it may come
      // just after the reply. It is waited for, so that it does not fall to the next case.
      const std::string line = std::string(c.method) + " " + c.target + " HTTP/1.1";
      // Polls up to 200 times, 10 ms apart (about 2 s), rereading the log from before each time,
      // until the request line of the dump shows up.
      for (int i = 0; i < 200 && added.find(line) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        added = service_->Log().substr(before);
      }
      EXPECT_NE(added.find(line), std::string::npos) << added;
    } else {
      // A case that is not logged must add nothing at all, not even a partial dump.
      EXPECT_EQ(added, "");
    }
  }
}

TEST_F(CloudRoutesTest, RedirectGoesToTheCleanedPath) {
  net::HttpReply r = service_->Request("GET", "/v1//healthcheck");
  EXPECT_EQ(r.status, 301);
  // The Location header drops the doubled slash, so the redirect names the cleaned path.
  EXPECT_EQ(r.headers.Get("Location"), "/v1/healthcheck");
}

// Every entry of the log starts with the date and time; a dump is one entry.
TEST_F(CloudRoutesTest, LogEntriesCarryTheDateAndTime) {
  // Makes sure at least one dump exists in the log, whatever ran before.
  service_->Request("GET", "/v1/healthcheck");
  std::istringstream in(service_->Log());
  std::string line;
  int entries = 0;
  // The date and time take 19 characters, and a space follows them.
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
  while (std::getline(in, line)) {
    // Strips a trailing CR, so dump lines ending in CRLF still match the regex.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // rfind(x, 20) == 20 checks for "GET " or "POST " starting at offset 20, right after the date,
    // time and space. Only request lines that open a dump are counted, not its header lines.
    if (line.rfind("GET ", 20) == 20 || line.rfind("POST ", 20) == 20) {
      EXPECT_TRUE(std::regex_match(line, prefix)) << line;
      ++entries;
    }
  }
  EXPECT_GT(entries, 0);
}

// A run that uses a token, a ticket and the internal key leaves none of them in the service log
// or on standard output or standard error.
TEST_F(CloudRoutesTest, NoCredentialReachesTheLogOrTheOutput) {
  const std::string token = UserToken();
  net::Headers auth;
  auth.Add("Authorization", "Bearer " + token);
  // The ticket grant needs the bearer token, and its JSON body holds the ticket.
  net::HttpReply granted = service_->Request("GET", "/v1/tolvane/ticket", auth);
  ASSERT_EQ(granted.status, 200);
  std::string ticket(boost::json::parse(granted.body).at("ticket").as_string());

  net::Headers ws;
  ws.Add("Upgrade", "websocket");
  ws.Add("Sec-Websocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  // These three requests put the ticket in the query first, between other parameters, and with its
  // name percent-encoded, so a ticket left unredacted in any of these forms would show up in the
  // search below.
  service_->Request("GET", "/v1/tolvane?ticket=" + ticket, ws);
  service_->Request("GET", "/v1/tolvane?x=1&ticket=" + ticket + "&y=2", ws);
  service_->Request("GET", "/v1/tolvane?%74icket=" + ticket, ws);  // the name percent-encoded

  net::Headers internal;
  internal.Add("Authorization", "Bearer " + std::string(kInternalKey));
  service_->Request("POST", "/v1/internal/partyhook", internal, "{}");
  net::Headers wrong;
  // The wrong key begins with the real key, so logging this rejected value in full would also
  // expose kInternalKey to the search.
  wrong.Add("Authorization", "Bearer " + std::string(kInternalKey) + "-wrong");
  service_->Request("POST", "/v1/internal/partyhook", wrong, "{}");

  std::string log = service_->Log();
  std::string out;
  // Standard output lines are joined with newlines and standard error is added, so one search
  // covers both streams.
  for (const auto& l : service_->Proc().Lines()) out += l + "\n";
  out += service_->Proc().Stderr();
  // kVerifyKey is never sent in a request, but it must not be printed either.
  for (const std::string& secret : {token, ticket, std::string(kInternalKey), std::string(kVerifyKey)}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(out.find(secret), std::string::npos);
  }
  // The dumps are there, with the credentials' places marked.
  EXPECT_NE(log.find("Authorization: [redacted]"), std::string::npos);
  EXPECT_NE(log.find("GET /v1/tolvane?ticket=[redacted] HTTP/1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /v1/tolvane?x=1&ticket=[redacted]&y=2 HTTP/1.1"), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
