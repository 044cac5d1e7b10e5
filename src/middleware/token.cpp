#include "middleware/token.hpp"

#include <jwt.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "utils/uuid.hpp"

namespace middleware {

namespace {

struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
struct CFree {
  void operator()(char* p) const { std::free(p); }
};

utils::Error Refused(std::string why) { return utils::Error(std::move(why), utils::Error::Code::kDenied); }
utils::Error Malformed(std::string why) { return utils::Error(std::move(why), utils::Error::Code::kInvalid); }

// A text claim; null leaves it empty.
utils::Result<void> ReadText(const boost::json::object& o, const char* name, std::string& out) {
  const boost::json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return utils::Ok();
  if (!v->is_string()) return Malformed(std::string("claim \"") + name + "\" is not a text");
  out.assign(v->get_string().data(), v->get_string().size());
  return utils::Ok();
}

// A time claim: a whole number of seconds. Fractions, texts and values beyond 64 bits fail.
utils::Result<void> ReadSeconds(const boost::json::object& o, const char* name, std::int64_t& out) {
  const boost::json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return utils::Ok();
  if (v->is_int64()) {
    out = v->get_int64();
    return utils::Ok();
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return utils::Ok();
  }
  return Malformed(std::string("claim \"") + name + "\" is not a whole number");
}

// base64url without padding, as the parts of a compact token are written; nullopt on any other
// byte.
std::optional<std::string> DecodeBase64Url(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 4 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone sixth-bit group is no whole byte
  return out;
}

// The token's header, read before the library sees it: the library takes "alg" in any case
// and ignores "crit", which names extensions the sender requires a verifier to understand.
// We understand none, so a token that names any is refused, and "alg" must be one of the three
// names exactly.
utils::Result<void> CheckHeader(std::string_view token) {
  std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return Refused("token signature or format is invalid");
  auto json = DecodeBase64Url(token.substr(0, dot));
  if (!json) return Refused("token signature or format is invalid");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*json, ec);
  if (ec || !v.is_object()) return Refused("token header is not a JSON object");
  const boost::json::object& o = v.get_object();
  if (o.contains("crit")) return Refused("token header names critical extensions");
  // Other names are the library's to refuse, as it does the ones it does not know; the ones it
  // would take in another case are refused here.
  const boost::json::value* alg = o.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return utils::Ok();
  std::string_view name = alg->get_string();
  if (name == "HS256" || name == "HS384" || name == "HS512") return utils::Ok();
  for (std::string_view hmac : {"HS256", "HS384", "HS512"}) {
    if (name.size() == hmac.size() && std::equal(name.begin(), name.end(), hmac.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == b;
        })) {
      return Refused("signing method is not accepted");
    }
  }
  return utils::Ok();
}

}  // namespace

utils::Result<void> accountAccessClaims::Valid(std::int64_t now) const {
  if (UserUUID.is_nil()) return Refused("UserID is invalid");
  if (Standard.ExpiresAt != 0 && now > Standard.ExpiresAt) return Refused("token is expired");
  if (Standard.IssuedAt != 0 && now < Standard.IssuedAt) return Refused("token used before issued");
  if (Standard.NotBefore != 0 && now < Standard.NotBefore) return Refused("token is not valid yet");
  return utils::Ok();
}

utils::Result<void> accountAccessClaims::Valid() const { return Valid(static_cast<std::int64_t>(std::time(nullptr))); }

utils::Result<accountAccessClaims> DecodeClaims(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return Malformed("claims are not JSON: " + ec.message());
  if (!v.is_object()) return Malformed("claims are not a JSON object");
  const boost::json::object& o = v.get_object();
  accountAccessClaims c;
  std::string sub;
  if (auto read = ReadText(o, "sub", sub); !read.ok()) return std::move(read).error();
  if (!sub.empty() && !utils::ParseUUID(sub, c.UserUUID)) return Malformed("claim \"sub\" is not a UUID");
  // In the order of the claims' fields: the first that fails is the one named.
  for (auto read : {ReadText(o, "region", c.Region), ReadText(o, "aud", c.Standard.Audience),
                    ReadSeconds(o, "exp", c.Standard.ExpiresAt), ReadText(o, "jti", c.Standard.Id),
                    ReadSeconds(o, "iat", c.Standard.IssuedAt), ReadText(o, "iss", c.Standard.Issuer),
                    ReadSeconds(o, "nbf", c.Standard.NotBefore)}) {
    if (!read.ok()) return std::move(read).error();
  }
  return c;
}

utils::Result<accountAccessClaims> ParseToken(std::string_view token, std::string_view key) {
  if (key.empty()) return Refused("no verify key");
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Refused("verify key too long");
  const std::string text(token);  // libjwt reads up to a NUL
  if (text.find('\0') != std::string::npos) return Malformed("token holds a NUL byte");
  if (auto header = CheckHeader(text); !header.ok()) return std::move(header).error();
  jwt_t* raw = nullptr;
  // With a key given, libjwt refuses "none" and checks the signature with the algorithm the
  // header names; only HMAC ones are acceptable here, which is checked right after.
  int rc = jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                      static_cast<int>(key.size()));
  std::unique_ptr<jwt_t, JwtFree> jwt(raw);
  if (rc != 0 || !jwt) return Refused("token signature or format is invalid");
  jwt_alg_t alg = jwt_get_alg(jwt.get());
  if (alg != JWT_ALG_HS256 && alg != JWT_ALG_HS384 && alg != JWT_ALG_HS512) {
    return Refused("signing method is not accepted");
  }
  std::unique_ptr<char, CFree> grants(jwt_get_grants_json(jwt.get(), nullptr));
  if (!grants) return Malformed("token has no claims");
  auto claims = DecodeClaims(grants.get());
  if (!claims) return claims;
  if (auto valid = claims->Valid(); !valid.ok()) return std::move(valid).error();
  return claims;
}

}  // namespace middleware
