// Token verification and the guards as handlers, without a server.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/token.hpp"
#include "middleware/guards.hpp"
#include "middleware/token.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace middleware {
namespace {

using namespace std::string_literals;

// Kept in lower case because the tests compare it with boost::uuids::to_string output, which
// prints lower-case hex.
constexpr const char* kUser = "3a7f1c2e-9b4d-4e8a-b6c5-0d1e2f3a4b5c";

// Builds {"sub":"<kUser>"} with no time claims, so the time checks see zeros and only the subject
// decides whether the claims are accepted.
std::string UserClaims() { return std::string(R"({"sub":")") + kUser + R"("})"; }

// The service log in a temp file for the life of a test.
class LogCapture {
 public:
  // The process id keeps parallel test processes off each other's files. Removing the file first
  // means Text() sees only entries written by this test.
  LogCapture() : path_("/tmp/tolvane-guards-log-" + std::to_string(::getpid()) + ".log") {
    std::remove(path_.c_str());
    EXPECT_TRUE(utils::OpenServiceLog(path_).ok());
  }
  // The log is closed before the file is deleted, so later writes do not go to a file that has
  // been removed.
  ~LogCapture() {
    utils::CloseServiceLog();
    std::remove(path_.c_str());
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

// A time claim of 0 counts as absent. exp equal to now is still valid, while now - 1 is refused.
// iat and nbf are accepted up to now, and now + 1 is refused. A negative exp is refused even
// though it is nonzero.
TEST(TokenTest, ValidityAtTheEdgesOfTheTimeClaims) {
  accountAccessClaims c;
  ASSERT_TRUE(utils::ParseUUID(kUser, c.UserUUID));
  const std::int64_t now = 1'800'000'000;
  struct Case {
    std::int64_t exp, iat, nbf;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, 0, true},         {now, 0, 0, true},   {now - 1, 0, 0, false}, {0, now, 0, true},
      {0, now + 1, 0, false},  {0, 0, now, true},   {0, 0, now + 1, false}, {now + 1, now - 1, now - 1, true},
      {-1, 0, 0, false},
  };
  for (const Case& k : cases) {
    c.Standard.ExpiresAt = k.exp;
    c.Standard.IssuedAt = k.iat;
    c.Standard.NotBefore = k.nbf;
    EXPECT_EQ(c.Valid(now).ok(), k.ok) << k.exp << " " << k.iat << " " << k.nbf;
  }
  // Default claims carry a nil user and are refused with this message.
  accountAccessClaims nil;
  auto refused = nil.Valid(now);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "UserID is invalid");
}

// The subject must be a hyphenated UUID; upper-case hex is accepted, but a missing hyphen or a
// trailing space is not. Time claims must be JSON integers that fit in 64 bits, or null. A float,
// 2^64 - 1, a boolean, a non-string iss or jti, or a top-level non-object is refused.
TEST(TokenTest, ClaimTypes) {
  struct Case {
    const char* claims;
    bool ok;
  };
  const Case cases[] = {
      {R"({"sub":"3a7f1c2e-9b4d-4e8a-b6c5-0d1e2f3a4b5c","exp":null,"region":null})", true},
      {R"({"sub":"3A7F1C2E-9B4D-4E8A-B6C5-0D1E2F3A4B5C"})", true},
      {R"({"sub":"3a7f1c2e9b4d4e8ab6c50d1e2f3a4b5c"})", false},
      {R"({"sub":"3a7f1c2e-9b4d-4e8a-b6c5-0d1e2f3a4b5c ","exp":1})", false},
      {R"({"sub":"3a7f1c2e-9b4d-4e8a-b6c5-0d1e2f3a4b5c","exp":1e10})", false},
      {R"({"sub":"3a7f1c2e-9b4d-4e8a-b6c5-0d1e2f3a4b5c","exp":18446744073709551615})", false},
      {R"({"sub":"3a7f1c2e-9b4d-4e8a-b6c5-0d1e2f3a4b5c","nbf":true})", false},
      {R"({"sub":"3a7f1c2e-9b4d-4e8a-b6c5-0d1e2f3a4b5c","iss":1})", false},
      {R"({"sub":"3a7f1c2e-9b4d-4e8a-b6c5-0d1e2f3a4b5c","jti":{}})", false},
      {R"("text")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeClaims(c.claims).ok(), c.ok) << c.claims;
  }
}

// A verify key that happens to be an RSA public key must not turn RS256 tokens signed with the
// matching private key into accepted ones.
TEST(TokenTest, AsymmetricAlgorithmsAreRefusedWhateverTheKey) {
  // Generates a real key pair. The private half goes to a PEM file for the RS256 signer, and the
  // public half becomes the verify key.
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ASSERT_NE(pkey, nullptr);
  std::string dir = "/tmp/tolvane-guards-rsa-" + std::to_string(::getpid());
  std::string key_file = dir + ".pem";
  FILE* f = std::fopen(key_file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pkey);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so it is copied into public_pem before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string public_pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(pkey);

  std::string token = e2e::MakeRS256Token(UserClaims(), key_file);
  std::remove(key_file.c_str());
  // libjwt itself verifies this signature: the algorithm check is what refuses it.
  auto refused = ParseToken(token, public_pem);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "signing method is not accepted");
  // The same key as HMAC secret signs an HS256 token that passes.
  auto accepted = ParseToken(e2e::MakeToken("HS256", UserClaims(), public_pem), public_pem);
  ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
  EXPECT_EQ(boost::uuids::to_string(accepted->UserUUID), kUser);
}

// The header is read strictly: the library would take the name in any case and pass over
// "crit", which asks the verifier to understand extensions it does not know.
TEST(TokenTest, HeaderAlgorithmIsExactAndCritIsRefused) {
  struct Case {
    const char* header;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"alg":"HS256","typ":"JWT"})", true},
      {R"({"alg":"HS256"})", true},
      {R"({"alg":"hs256","typ":"JWT"})", false},
      {R"({"alg":"Hs256","typ":"JWT"})", false},
      {R"({"alg":"HS256 ","typ":"JWT"})", false},
      {R"({"alg":"HS256","crit":["b64"],"b64":false})", false},
      {R"({"alg":"HS256","crit":[]})", false},
      {R"({"alg":"HS256","crit":null})", false},
      {R"({"typ":"JWT"})", false},
      {R"(["HS256"])", false},
  };
  for (const Case& c : cases) {
    // Every case uses the same claims and key "k", so only the header decides the outcome.
    auto parsed = ParseToken(e2e::MakeTokenWithHeader(c.header, UserClaims(), "k"), "k");
    EXPECT_EQ(parsed.ok(), c.accepted) << c.header;
  }
}

// With an empty VerifyKey, the guard neither calls the next handler nor writes a status or body;
// it only logs. Frame validation refuses as well.
TEST(GuardTest, TokenGuardWithoutVerifyKeyWritesNothing) {
  LogCapture log;
  // VerifyKey is process-wide state shared by all guard tests. Each test sets or clears it and
  // clears it again on exit.
  VerifyKey.clear();
  bool called = false;
  auto h = AccountJwtAuthentication([&](net::Request&, net::Response&) { called = true; });
  net::Request req;
  req.headers.Add("Authorization", "Bearer " + e2e::MakeToken("HS256", UserClaims()));
  net::Response res;
  h(req, res);
  EXPECT_FALSE(called);
  EXPECT_FALSE(res.status_written);
  EXPECT_EQ(res.body, "");
  EXPECT_NE(log.Text().find("Invalid verify key."), std::string::npos);
  EXPECT_EQ(AccountAccessValidation(e2e::MakeToken("HS256", UserClaims())).first, false);
}

TEST(GuardTest, TokenGuardPutsUserAndRegionInTheContext) {
  LogCapture log;
  // The tests below rely on tokens from MakeToken without a key argument verifying under this key.
  VerifyKey = std::string(e2e::kVerifyKey);
  boost::uuids::uuid user{};
  std::string region = "unset";
  auto h = AccountJwtAuthentication([&](net::Request& req, net::Response&) {
    user = std::any_cast<boost::uuids::uuid>(req.context.at("UserUUID"));
    region = std::any_cast<std::string>(req.context.at("Region"));
  });
  // A token without a region claim puts an empty string under "Region"; a region claim is copied
  // through unchanged. HS384 shows that HMAC sizes other than HS256 are accepted.
  for (auto [claims, want_region] : {std::pair<std::string, std::string>{UserClaims(), ""},
                                     {std::string(R"({"sub":")") + kUser + R"(","region":"eu-2"})", "eu-2"}}) {
    net::Request req;
    req.headers.Add("Authorization", "Bearer " + e2e::MakeToken("HS384", claims));
    net::Response res;
    h(req, res);
    EXPECT_EQ(boost::uuids::to_string(user), kUser);
    EXPECT_EQ(region, want_region);
  }
  EXPECT_NE(log.Text().find(std::string("User ") + kUser), std::string::npos);
  // Cleared so later tests start without a key.
  VerifyKey.clear();
}

// AccountAccessValidation takes the bare token. With a "Bearer " prefix it fails and returns a nil
// user. A token signed with another key also fails.
TEST(GuardTest, FrameTokensAreBare) {
  LogCapture log;
  VerifyKey = std::string(e2e::kVerifyKey);
  std::string token = e2e::MakeToken("HS512", UserClaims());
  auto [ok, user] = AccountAccessValidation(token);
  EXPECT_TRUE(ok);
  EXPECT_EQ(boost::uuids::to_string(user), kUser);

  auto [prefixed_ok, prefixed_user] = AccountAccessValidation("Bearer " + token);
  EXPECT_FALSE(prefixed_ok);
  EXPECT_TRUE(prefixed_user.is_nil());
  EXPECT_FALSE(AccountAccessValidation(e2e::MakeToken("HS256", UserClaims(), "other key")).first);
  // The failure is logged, but the log must never contain the token text.
  EXPECT_NE(log.Text().find("Malformed authentication token. "), std::string::npos);
  EXPECT_EQ(log.Text().find(token), std::string::npos) << "the token itself is never logged";
  VerifyKey.clear();
}

// SecretEquals treats strings of different lengths as unequal. The "s" literal keeps the trailing
// NUL, so "key\0" has length 4 and differs from "key". Only the last character differs in the long
// pair.
TEST(GuardTest, SecretComparison) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"key", "key", true}, {"key", "kez", false}, {"key", "ke", false},  {"", "", true},
      {"", "k", false},     {"key", "key\0"s, false}, {"a-long-internal-key", "a-long-internal-keY", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SecretEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// Entries written by many threads at once come out whole, one per line, each with its prefix.
TEST(LogTest, ConcurrentEntriesNeverInterleave) {
  LogCapture log;
  constexpr int kThreads = 8;
  constexpr int kEntries = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string text(2000, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) utils::Log(text);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(log.Text());
  std::string line;
  int lines = 0;
  const std::regex entry(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([a-h])\1{1999})");
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_TRUE(std::regex_match(line, entry)) << line.substr(0, 40);
  }
  EXPECT_EQ(lines, kThreads * kEntries);
}

// LogPrefix formats in the local zone given by TZ, and tzset makes each change take effect.
// 1,700,000,000 is 22:13:20 UTC, and Berlin is one hour ahead in November. The caller's TZ is
// restored afterwards, or removed if it was not set.
TEST(LogTest, PrefixIsLocalDateAndTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(utils::LogPrefix(1'700'000'000), "2023/11/14 22:13:20 ");
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  EXPECT_EQ(utils::LogPrefix(1'700'000'000), "2023/11/14 23:13:20 ");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace middleware
