/*
 * Guards the service's routes with checks that rest on two keys set once at start, APIKey and
 * VerifyKey. AccountJwtAuthentication and AccountAccessValidation both hand the token to
 * ParseToken with VerifyKey. The first reads the token from the Authorization header and copies
 * its claims into the request context before calling the next handler. InternalAPIKey compares the
 * header's second word to APIKey through SecretEquals, whose digests give both sides the same
 * length.
 */
#include "middleware/guards.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/uuid/uuid_io.hpp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "middleware/token.hpp"
#include "utils/log.hpp"
#include "net/reply.hpp"

namespace middleware {

std::string APIKey;
std::string VerifyKey;

namespace {

// The header split at every single blank; "a  b" gives three parts.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(' ', start);
    if (pos == std::string_view::npos) {
      // The tail after the last blank is always pushed, so a header with no blank gives one part,
      // and "Bearer " gives "Bearer" and an empty token.
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

void Refuse(net::Response& res, std::string message) {
  // The 401 status is set before the message body is written.
  res.WriteHeader(401);
  utils::Respond(res, utils::Message(false, std::move(message)));
}

}  // namespace

bool SecretEquals(std::string_view a, std::string_view b) {
  // Digests first: the comparison then reads equal lengths and reveals not even the length.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

bool hasValidVerifyKey() { return !VerifyKey.empty(); }

void checkAPIKeyPresent() {
  if (APIKey.empty()) {
    utils::PrintLine("No API key provided");
    std::exit(1);
  }
}

net::HandlerFunc AccountJwtAuthentication(net::HandlerFunc next) {
  return [next = std::move(next)](net::Request& req, net::Response& res) {
    if (!hasValidVerifyKey()) {
      utils::Log("Invalid verify key.");
      return;
    }
    // Both headers must be present; an upgrade request without Sec-Websocket-Key still needs a
    // token.
    if (req.headers.Get("Upgrade") == "websocket" && !req.headers.Get("Sec-Websocket-Key").empty()) {
      next(req, res);
      return;
    }
    std::string header = req.headers.Get("Authorization");
    if (header.empty()) {
      utils::Log("tokenheader is empty");
      Refuse(res, "Missing auth token");
      return;
    }
    std::vector<std::string_view> parts = SplitBlanks(header);
    // Only the count is checked: the first word may be anything.
    if (parts.size() != 2) {
      utils::Log("splitted length is too long");
      Refuse(res, "Invalid/Malformed auth token");
      return;
    }
    auto claims = ParseToken(parts[1], VerifyKey);
    if (!claims) {
      utils::Log(claims.error().Message());
      Refuse(res, "Malformed authentication token");
      return;
    }
    utils::Log("User " + boost::uuids::to_string(claims->UserUUID));
    req.context["UserUUID"] = claims->UserUUID;
    req.context["Region"] = std::move(claims->Region);
    next(req, res);
  };
}

std::pair<bool, boost::uuids::uuid> AccountAccessValidation(std::string_view token) {
  if (!hasValidVerifyKey()) {
    utils::Log("Invalid verify key.");
    return {false, boost::uuids::uuid{}};
  }
  auto claims = ParseToken(token, VerifyKey);
  if (!claims) {
    utils::Log("Malformed authentication token. " + claims.error().Message());
    return {false, boost::uuids::uuid{}};
  }
  return {true, claims->UserUUID};
}

net::HandlerFunc InternalAPIKey(net::HandlerFunc next) {
  // Runs when the guard is built, not per request, so a missing key ends the process at route
  // setup.
  checkAPIKeyPresent();
  return [next = std::move(next)](net::Request& req, net::Response& res) {
    std::string header = req.headers.Get("Authorization");
    std::vector<std::string_view> parts;
    if (!header.empty()) parts = SplitBlanks(header);
    // An empty header leaves zero parts, and the size test fails first, so parts[1] is read only
    // when it exists.
    if (parts.size() != 2 || !SecretEquals(parts[1], APIKey)) {
      res.WriteHeader(401);
      return;
    }
    next(req, res);
  };
}

}  // namespace middleware
