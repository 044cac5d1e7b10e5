// The checks of a WebSocket handshake request and the HTTP answer of a refused one.
#include "net/detail/upgrade.hpp"

#include <boost/beast/core/string.hpp>

#include <cctype>
#include <string_view>
#include <vector>

namespace net::detail {

namespace beast = boost::beast;

namespace {

// Splits each header value at commas, trims blanks and tabs at both ends of each piece and
// compares it to `token` ignoring case. For example, "keep-alive, Upgrade" matches "upgrade" in
// its second piece. A trailing comma yields one last empty piece.
bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t comma = v.find(',', i);
      std::string_view t = std::string_view(v).substr(i, comma == std::string::npos ? std::string::npos : comma - i);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (beast::iequals(t, token)) return true;
      // The last piece has no comma after it, so the scan of this value ends here instead of
      // setting `i` from npos.
      if (comma == std::string::npos) break;
      i = comma + 1;
    }
  }
  return false;
}

// Checks only the shape of the key, without decoding it: exactly 24 characters, the first 22
// letters, digits, '+' or '/', and the last two "==".
bool ValidKey(const std::string& key) {
  // Base64 of 16 bytes: 22 characters of the alphabet and "==".
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  for (size_t i = 0; i < 22; ++i) {
    char c = key[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

bool SameOrigin(const Request& req) {
  std::string origin = req.headers.Get("Origin");
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  std::string host = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
  size_t slash = host.find('/');
  if (slash != std::string::npos) host.resize(slash);
  return beast::iequals(host, req.headers.Get("Host"));
}

// Short body text of a refusal; any status not listed, 500 included, gets "Internal Server Error".
const char* StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

}  // namespace

// Status 403 maps to kDenied, 500 and 503 to kConnection, and every other status (400, 405) to
// kInvalid. The version header tells the client which protocol version is spoken.
utils::Error RefuseUpgrade(Response& res, int status, std::string why) {
  res.headers.Set("Sec-Websocket-Version", "13");
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.WriteHeader(status);
  res.body = StatusText(status);
  using Code = utils::Error::Code;
  Code code = status == 403 ? Code::kDenied : status == 500 || status == 503 ? Code::kConnection : Code::kInvalid;
  return utils::Error(std::move(why), code);
}

utils::Result<void> CheckUpgrade(Request& req, Response& res, const OriginCheck& check_origin) {
  // The order of the checks decides which refusal a request gets. A POST without the Upgrade token
  // gets 400, not 405. A foreign origin with a malformed key gets 403.
  auto fail = [&](int status, std::string why) { return RefuseUpgrade(res, status, std::move(why)); };
  const char* not_ws = "websocket: the client is not using the websocket protocol: ";
  if (!HasToken(req.headers.Values("Connection"), "upgrade")) {
    return fail(400, std::string(not_ws) + "'upgrade' token not found in 'Connection' header");
  }
  if (!HasToken(req.headers.Values("Upgrade"), "websocket")) {
    return fail(400, std::string(not_ws) + "'websocket' token not found in 'Upgrade' header");
  }
  if (req.method != "GET") return fail(405, std::string(not_ws) + "request method is not GET");
  if (!HasToken(req.headers.Values("Sec-Websocket-Version"), "13")) {
    return fail(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  // A caller's check replaces the same-origin rule entirely; only an empty function falls back to
  // SameOrigin.
  bool origin_ok = check_origin ? check_origin(req) : SameOrigin(req);
  if (!origin_ok) return fail(403, "websocket: request origin not allowed");
  if (!ValidKey(req.headers.Get("Sec-WebSocket-Key"))) {
    return fail(400,
                "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
                "16-byte in length");
  }
  // On success `res` is left as it was.
  return utils::Ok();
}

}  // namespace net::detail
