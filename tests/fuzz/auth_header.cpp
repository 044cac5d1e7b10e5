// The "Authorization" header of the cloud routes: the access-token guard ("<word> <token>", the
// token verified and its claims read) and the internal-key guard. The input is the header's value.
#include <any>
#include <boost/uuid/uuid.hpp>
#include <optional>
#include <string>

#include "fuzz/harness.hpp"
#include "middleware/guards.hpp"
#include "middleware/token.hpp"
#include "net/http.hpp"

namespace {

// These keys are installed into the middleware at start-up and also passed to the direct
// ParseToken calls, so the guard and the check below verify against the same key.
constexpr std::string_view kVerifyKey = "fuzz-verify-key";
constexpr std::string_view kInternalKey = "fuzz-internal-key";

// The token after the one blank of "<word> <token>", or nothing.
std::optional<std::string_view> TokenPart(std::string_view header) {
  // Exactly one blank is required: "Bearer abc" gives "abc", "Bearer  abc" or "Bearer" gives
  // nothing. The word before the blank is not checked, so " abc" also gives "abc".
  std::size_t blank = header.find(' ');
  if (blank == std::string_view::npos || header.find(' ', blank + 1) != std::string_view::npos) return std::nullopt;
  return header.substr(blank + 1);
}

}  // namespace

// Runs once before any input, setting the middleware's global keys.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  middleware::VerifyKey = std::string(kVerifyKey);
  middleware::APIKey = std::string(kInternalKey);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view header = fuzz::Text(data, size);
  // A token parsed straight from the whole header must still carry a non-nil user and claims that
  // pass their own validity check.
  auto direct = middleware::ParseToken(header, kVerifyKey);
  if (direct.ok() && (direct->UserUUID.is_nil() || !direct->Valid().ok())) fuzz::Fail("a token accepted with bad claims");

  net::Request req;
  req.method = "GET";
  req.headers.Set("Authorization", std::string(header));
  std::optional<std::string_view> token = TokenPart(header);

  bool reached = false;
  net::Response res;
  // The wrapped handler only records that it ran, so a refusal is seen as the handler not being
  // reached.
  middleware::AccountJwtAuthentication([&](net::Request&, net::Response&) { reached = true; })(req, res);
  auto parsed = token ? middleware::ParseToken(*token, kVerifyKey) : utils::Error("no token");
  if (reached != (!header.empty() && parsed.ok())) fuzz::Fail("the token guard and the token check disagree");
  if (reached) {
    auto it = req.context.find("UserUUID");
    // The pointer form of any_cast yields null when the stored value is of another type, so a
    // wrongly typed entry counts as missing.
    const auto* user = it == req.context.end() ? nullptr : std::any_cast<boost::uuids::uuid>(&it->second);
    if (user == nullptr || *user != parsed->UserUUID || user->is_nil()) fuzz::Fail("admitted without the token's user");
  } else if (res.status != 401 || res.body.empty()) {
    fuzz::Fail("a refused token without its 401 reply");
  }

  reached = false;
  net::Response internal;
  middleware::InternalAPIKey([&](net::Request&, net::Response&) { reached = true; })(req, internal);
  // The internal-key guard sees the same request and must admit exactly when the token part equals
  // the internal key.
  if (reached != (token && *token == kInternalKey)) fuzz::Fail("the internal-key guard admitted another key");
  if (!reached && internal.status != 401) fuzz::Fail("a refused key without 401");
  return 0;
}
