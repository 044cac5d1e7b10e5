#pragma once
// User access tokens: compact JSON Web Tokens signed with HMAC (HS256, HS384 or HS512), verified
// with libjwt, whose claims are then read with their JSON types checked.
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace middleware {

// The registered claims; absent ones stay empty or 0.
struct StandardClaims {
  std::string Audience;        // "aud"
  std::int64_t ExpiresAt = 0;  // "exp", whole seconds since 1970-01-01 UTC
  std::string Id;              // "jti"
  std::int64_t IssuedAt = 0;   // "iat"
  std::string Issuer;          // "iss"
  std::int64_t NotBefore = 0;  // "nbf"
  std::string Subject;         // stays empty: "sub" fills UserUUID
};

struct accountAccessClaims {
  boost::uuids::uuid UserUUID{};  // "sub"
  std::string Region;             // "region"
  StandardClaims Standard;

  // Success when the claims are acceptable at `now` (seconds since 1970-01-01 UTC), else why not.
  utils::Result<void> Valid(std::int64_t now) const;
  // The same at the current second.
  utils::Result<void> Valid() const;
};

// Reads the claims object: "sub" a UUID text, "region", "aud", "iss", "jti" texts, "exp", "iat",
// "nbf" whole numbers; null counts as absent; other keys are ignored.
utils::Result<accountAccessClaims> DecodeClaims(std::string_view json);

// Verifies the token's signature under key with the HMAC algorithm its header names (only
// HS256, HS384 and HS512 are accepted), decodes the claims and validates them: the claims of an
// accepted token, else why it is refused.
utils::Result<accountAccessClaims> ParseToken(std::string_view token, std::string_view key);

}  // namespace middleware
