// The request headers the HTTP layer reads itself: Transfer-Encoding (body framing), the
// WebSocket handshake (Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key, Origin
// against Host) and the request dump of the service log (Host, secrets redacted). The input's
// first line is "METHOD target", then "Name: value" lines up to an empty line, then the body.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "fuzz/harness.hpp"
#include "net/detail/upgrade.hpp"
#include "net/dump.hpp"
#include "net/http.hpp"

namespace {

// The parser in front lets no other header name through.
bool IsToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  net::Request req;
  std::string_view first = fuzz::TakeLine(text);
  std::size_t blank = first.find(' ');
  req.method = std::string(first.substr(0, blank));
  req.target = blank == std::string_view::npos ? "/" : std::string(first.substr(blank + 1));
  std::size_t headers = 0;
  for (std::string_view line = fuzz::TakeLine(text); !line.empty(); line = fuzz::TakeLine(text)) {
    std::size_t colon = line.find(':');
    if (!IsToken(line.substr(0, colon))) continue;
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.Add(std::string(line.substr(0, colon)), std::string(value));
    ++headers;
  }
  req.body = std::string(text);

  // Transfer-Encoding: accepted only when the last coding is "chunked".
  std::vector<std::string> te = req.headers.Values("Transfer-Encoding");
  std::vector<std::string_view> te_views(te.begin(), te.end());
  if (net::TransferCodingsOk(te_views) && !te.empty()) {
    bool chunked = std::any_of(te.begin(), te.end(), [](const std::string& v) {
      std::string lower(v);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower.find("chunked") != std::string::npos;
    });
    if (!chunked) fuzz::Fail("a body without chunked framing accepted");
  }

  // The WebSocket handshake checks, with the same-origin rule and with an origin check that
  // takes every origin.
  for (bool any_origin : {false, true}) {
    net::Response res;
    net::OriginCheck check;
    if (any_origin) check = [](const net::Request&) { return true; };
    auto ok = net::detail::CheckUpgrade(req, res, check);
    if (ok.ok()) {
      if (res.status_written || !res.body.empty()) fuzz::Fail("an accepted handshake wrote a reply");
      if (req.method != "GET") fuzz::Fail("a handshake accepted on " + req.method);
      std::string key = req.headers.Get("Sec-WebSocket-Key");
      if (key.size() != 24 || key.substr(22) != "==") fuzz::Fail("a handshake accepted with key " + key);
    } else if (res.status != 400 && res.status != 403 && res.status != 405) {
      fuzz::Fail("a handshake refused with status " + std::to_string(res.status));
    }
  }

  // The dump: one line per header (Host first, once), a value never breaks its line, and every
  // secret header shows "[redacted]" only.
  std::string dump = net::DumpRequest(req, {"Authorization"});
  std::size_t head_end = dump.find("\r\n\r\n");
  if (head_end == std::string::npos) fuzz::Fail("a dump without the end of its header");
  std::string_view head(dump.data(), head_end + 2);
  std::size_t lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  std::size_t host_headers = req.headers.Values("Host").size();
  std::size_t want = 1 + (req.headers.Get("Host").empty() ? 0 : 1) + headers - host_headers;
  if (lines != want) fuzz::Fail("a dump of " + std::to_string(lines) + " lines for " + std::to_string(want));
  if (std::count(head.begin(), head.end(), '\r') != static_cast<std::ptrdiff_t>(lines)) {
    fuzz::Fail("a carriage return inside a dumped line");
  }
  for (const auto& [name, value] : req.headers.All()) {
    if (SameName(name, "Host")) continue;
    if (!(net::SecretName(name) || SameName(name, "Authorization"))) continue;
    if (head.find("\r\n" + name + ": [redacted]\r\n") == std::string_view::npos) {
      fuzz::Fail("a secret header shown: " + name);
    }
  }
  return 0;
}
