// The access guards of the running cloud service: one table of tokens and headers against the
// ticket route (token guard) and one against an internal route (internal-key guard).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "cloud.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Every test of this suite shares one running service and its log, so checks on the log only look
// at what a request added.
class CloudGuardsTest : public SharedCloudServiceTest {};

// What the service logs when libjwt refuses a token's signature or algorithm.
constexpr const char* kBadSignature = "token signature or format is invalid";
// A valid user UUID; each granted case expects the service log to gain a line containing it.
constexpr const char* kUser = "0b8e4a52-2a1c-4c3e-9c55-8d1f3e0a6b7d";

// Builds the claims JSON with a fixed "sub" and "region", plus `extra` after a comma when given.
// For example, Claims("\"iat\":5") gives {"sub":"0b8e…","region":"eu","iat":5}, and Claims("")
// gives only the two fields.
std::string Claims(const std::string& extra) {
  return std::string(R"({"sub":")") + kUser + R"(","region":"eu")" + (extra.empty() ? "" : "," + extra) + "}";
}

// Waits, when the current second is about to end, so that a token made now for "this second"
// is still checked within it.
std::int64_t FreshSecond() {
  using namespace std::chrono;
  // Past 600 ms into the second, it sleeps until 20 ms into the next one. For example, at 750 ms
  // it sleeps 1000 - 750 + 20 = 270 ms. That leaves close to a full second for a token built on
  // the returned value to be checked.
  auto now = system_clock::now();
  auto into = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  if (into > 600) std::this_thread::sleep_for(milliseconds(1000 - into + 20));
  return NowSeconds();
}

// Sends one ticket request per case. It compares the status, the body and, where given, a line the
// service log must gain.
TEST_F(CloudGuardsTest, TokenGuardOutcomes) {
  // Read once, so every time-relative claim below ("exp", "iat", "nbf") is built from the same
  // second.
  const std::int64_t now = FreshSecond();
  const std::string n = std::to_string(now);
  const std::string wrong_key = "not-the-verify-key";
  // A null `log` skips the log check. Two cases use it: "not a token" and "claims not an object".
  struct Case {
    const char* name;
    std::optional<std::string> authorization;  // nullopt: no header
    int status;
    const char* message;  // expected "message"; nullptr: a ticket is granted
    const char* log;      // a line the service log must gain
  };
  // Reused by the header-shape cases and by the signature splice. The splice keeps this token's
  // header and payload up to its last dot and appends the HS512 token's signature from its last
  // dot.
  const std::string hs256 = MakeToken("HS256", Claims(""));
  std::vector<Case> cases = {
      {"HS256", "Bearer " + hs256, 200, nullptr, kUser},
      {"HS384", "Bearer " + MakeToken("HS384", Claims("")), 200, nullptr, kUser},
      {"HS512", "Bearer " + MakeToken("HS512", Claims("")), 200, nullptr, kUser},
      {"first word ignored", "Token " + hs256, 200, nullptr, kUser},
      {"no exp never expires", "Bearer " + MakeToken("HS256", Claims("\"iat\":" + std::to_string(now - 86400))), 200,
       nullptr, kUser},
      {"other claims of the right types", "Bearer " + MakeToken("HS256", Claims(R"("aud":"web","iss":"acc","jti":"j1","nbf":)" + n + ",\"extra\":[1]")),
       200, nullptr, kUser},
      {"no header", std::nullopt, 401, "Missing auth token", "tokenheader is empty"},
      {"empty header", "", 401, "Missing auth token", "tokenheader is empty"},
      {"bare token", hs256, 401, "Invalid/Malformed auth token", "splitted length is too long"},
      {"two blanks", "Bearer  " + hs256, 401, "Invalid/Malformed auth token", "splitted length is too long"},
      {"three words", "Bearer " + hs256 + " x", 401, "Invalid/Malformed auth token", "splitted length is too long"},
      {"alg none", "Bearer " + MakeToken("none", Claims("")), 401, "Malformed authentication token", kBadSignature},
      {"alg none with a signature", "Bearer " + MakeTokenWithHeader(R"({"alg":"none","typ":"JWT"})", Claims(""), kVerifyKey),
       401, "Malformed authentication token", kBadSignature},
      {"RS256", "Bearer " + MakeRS256Token(Claims(""), service_->Cert().key), 401, "Malformed authentication token", kBadSignature},
      {"wrong key", "Bearer " + MakeToken("HS256", Claims(""), wrong_key), 401, "Malformed authentication token", kBadSignature},
      {"signature of another token", "Bearer " + hs256.substr(0, hs256.rfind('.')) + MakeToken("HS512", Claims("")).substr(MakeToken("HS512", Claims("")).rfind('.')),
       401, "Malformed authentication token", kBadSignature},
      {"not a token", "Bearer abc", 401, "Malformed authentication token", nullptr},
      {"no sub", "Bearer " + MakeToken("HS256", R"({"region":"eu"})"), 401, "Malformed authentication token",
       "UserID is invalid"},
      {"nil sub", "Bearer " + MakeToken("HS256", R"({"sub":"00000000-0000-0000-0000-000000000000"})"), 401,
       "Malformed authentication token", "UserID is invalid"},
      {"sub not a UUID", "Bearer " + MakeToken("HS256", R"({"sub":"alice"})"), 401, "Malformed authentication token",
       "\"sub\" is not a UUID"},
      {"sub a number", "Bearer " + MakeToken("HS256", R"({"sub":42})"), 401, "Malformed authentication token", "\"sub\" is not a text"},
      {"expired by one second", "Bearer " + MakeToken("HS256", Claims("\"exp\":" + std::to_string(now - 1))), 401,
       "Malformed authentication token", "token is expired"},
      {"issued in the future", "Bearer " + MakeToken("HS256", Claims("\"iat\":" + std::to_string(now + 3600))), 401,
       "Malformed authentication token", "token used before issued"},
      {"not valid before a future time", "Bearer " + MakeToken("HS256", Claims("\"nbf\":" + std::to_string(now + 3600))),
       401, "Malformed authentication token", "token is not valid yet"},
      {"exp a text", "Bearer " + MakeToken("HS256", Claims("\"exp\":\"" + std::to_string(now + 60) + "\"")), 401,
       "Malformed authentication token", "\"exp\" is not a whole number"},
      {"exp a fraction", "Bearer " + MakeToken("HS256", Claims("\"exp\":" + std::to_string(now + 60) + ".5")), 401,
       "Malformed authentication token", "\"exp\" is not a whole number"},
      {"iat a text", "Bearer " + MakeToken("HS256", Claims(R"("iat":"yesterday")")), 401,
       "Malformed authentication token", "\"iat\" is not a whole number"},
      {"region a number", "Bearer " + MakeToken("HS256", std::string(R"({"sub":")") + kUser + R"(","region":7})"), 401,
       "Malformed authentication token", "\"region\" is not a text"},
      {"aud an array", "Bearer " + MakeToken("HS256", Claims(R"("aud":["web"])")), 401,
       "Malformed authentication token", "\"aud\" is not a text"},
      {"claims not an object", "Bearer " + MakeToken("HS256", "[1,2]"), 401, "Malformed authentication token", nullptr},
  };
  // Cases run in order against the same service, so each one reads the log size before its own
  // request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = service_->Log().size();
    net::Headers h;
    // `nullopt` sends no Authorization header at all. An empty string sends the header with an
    // empty value; both must give "Missing auth token".
    if (c.authorization) h.Add("Authorization", *c.authorization);
    net::HttpReply r = service_->Request("GET", "/v1/tolvane/ticket", h);
    EXPECT_EQ(r.status, c.status) << r.body;
    // boost::json::parse without an error code throws, so a body that is not JSON ends the test
    // here.
    boost::json::value body = boost::json::parse(r.body);
    if (c.message == nullptr) {
      EXPECT_EQ(body.at("status"), boost::json::value(true)) << r.body;
      EXPECT_TRUE(body.as_object().contains("ticket")) << r.body;
    } else {
      // The refusal must match byte for byte: "message" before "status", and a trailing newline.
      EXPECT_EQ(r.body, std::string(R"({"message":")") + c.message + R"(","status":false})" + "\n");
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    }
    if (c.log != nullptr) {
      // Only the text past `before` is searched. A line logged by an earlier case cannot satisfy
      // this one.
      std::string added = service_->Log().substr(before);
      EXPECT_NE(added.find(c.log), std::string::npos) << added;
    }
  }
}

// A token is still good during its "exp" second. The check is judged only when the request was
// answered within that second.
TEST_F(CloudGuardsTest, TokenIsAcceptedDuringItsExpirySecond) {
  // At most five attempts. The loop stops after the first attempt whose reply came within the
  // token's "exp" second.
  int judged = 0;
  for (int attempt = 0; attempt < 5 && judged == 0; ++attempt) {
    const std::int64_t exp = FreshSecond();
    net::Headers h;
    h.Add("Authorization", "Bearer " + MakeToken("HS256", Claims("\"exp\":" + std::to_string(exp))));
    net::HttpReply r = service_->Request("GET", "/v1/tolvane/ticket", h);
    // If the second has moved on since the token was made, a 401 would be correct. That attempt is
    // not judged.
    if (NowSeconds() != exp) continue;
    ++judged;
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(judged, 1) << "no request was answered within its second";
}

// The guard is skipped only for "Upgrade: websocket" spelled exactly, together with a
// Sec-Websocket-Key. The handler then answers 200 with "Malformed ticket." because the target
// carries no ticket.
TEST_F(CloudGuardsTest, WebSocketUpgradesPassTheTokenGuardOnlyWhenExactlyAnnounced) {
  net::Headers ws;
  ws.Add("Upgrade", "websocket");
  ws.Add("Sec-Websocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  // Past the guard: the handler wants its ticket.
  net::HttpReply passed = service_->Request("GET", "/v1/tolvane", ws);
  EXPECT_EQ(passed.status, 200);
  EXPECT_NE(passed.body.find("Malformed ticket."), std::string::npos) << passed.body;

  net::Headers capital;
  // Same request with a different spelling of the Upgrade value; the guard applies and finds no
  // token.
  capital.Add("Upgrade", "WebSocket");
  capital.Add("Sec-Websocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  net::HttpReply r = service_->Request("GET", "/v1/tolvane", capital);
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("Missing auth token"), std::string::npos);

  // Without Sec-Websocket-Key the request is not treated as an upgrade, so it needs a token.
  net::Headers no_key;
  no_key.Add("Upgrade", "websocket");
  EXPECT_EQ(service_->Request("GET", "/v1/tolvane", no_key).status, 401);
}

// 400 means the request passed the key guard and the hook refused the body "{}". 401 means the
// guard refused it.
TEST_F(CloudGuardsTest, InternalKeyGuardOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    int status;
  };
  // A std::string copy, so the cases can concatenate it and take a prefix. The prefix case shows a
  // shortened key is refused, not matched as a prefix.
  const std::string key(kInternalKey);
  const std::vector<Case> cases = {
      // Past the guard, the hook refuses the empty record's project.
      {"Bearer and the key", "Bearer " + key, 400},
      {"any first word", "Key " + key, 400},
      {"no header", std::nullopt, 401},
      {"empty", "", 401},
      {"the key alone", key, 401},
      {"two blanks", "Bearer  " + key, 401},
      {"wrong key", "Bearer " + key + "x", 401},
      {"prefix of the key", "Bearer " + key.substr(0, key.size() - 1), 401},
      {"a user token", "Bearer " + MakeToken("HS256", Claims("")), 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Headers h;
    if (c.authorization) h.Add("Authorization", *c.authorization);
    net::HttpReply r = service_->Request("POST", "/v1/internal/partyhook", h, "{}");
    EXPECT_EQ(r.status, c.status);
    // Every case expects 400 or 401, so the empty body is checked for all of them.
    if (c.status == 401 || c.status == 400) {
      EXPECT_EQ(r.body, "");
    }
  }
}

// A body costs no more than its route takes: none on the health check, the guard's answer on a
// project route without a token, and at most a few KiB of it in the log, where no secret of a
// query or header name appears.
TEST_F(CloudGuardsTest, BodiesAreBoundedBeforeGuardsAndInTheDump) {
  // 256 KiB, far more than the 16 KiB the log may grow by per request.
  const std::string body(256 * 1024, 'b');
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // The health check refuses any body with 413. The project routes give the token guard's 401 for
  // a request without a token.
  const Case cases[] = {
      {"GET", "/v1/healthcheck", 413},
      {"POST", "/v1/projects/json", 401},
      {"POST", "/v1/projects/file", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::size_t before = service_->Log().size();
    EXPECT_EQ(service_->Request(c.method, c.target, {}, body).status, c.status);
    // The log may grow by less than 16 KiB per oversized request.
    EXPECT_LT(service_->Log().size() - before, 16u * 1024);
  }
  std::size_t before = service_->Log().size();
  net::Headers h;
  h.Add("Authorization", "Bearer " + MakeToken("HS256", Claims("")));
  h.Add("X-Forwarded-Authorization", "Bearer SECRET-1");
  h.Add("Cookie", "session=SECRET-2");
  // Secrets sit in three other headers and in "ticket" query values. The values appear after a
  // ';', in upper case, and with a percent-encoded letter; none may reach the log.
  net::HttpReply r = service_->Request("GET", "/v1/tolvane/ticket?x=1;ticket=SECRET-3&TICKET=SECRET-4&tic%6Bet=SECRET-5", h);
  EXPECT_EQ(r.status, 200);
  std::string added;
  // The dump of an inline route is written off the I/O thread: it may come just after the reply.
  for (int i = 0; i < 100 && added.find("GET /v1/tolvane/ticket") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    added = service_->Log().substr(before);
  }
  EXPECT_NE(added.find("GET /v1/tolvane/ticket"), std::string::npos) << added;
  // No secret value may appear anywhere in what the request added to the log.
  EXPECT_EQ(added.find("SECRET"), std::string::npos) << added;
}

}  // namespace
}  // namespace e2e
