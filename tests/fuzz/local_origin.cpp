// The headers by which the local service tells the desktop application's requests from a web
// page's: Host, Origin and Sec-Fetch-Site, judged by the local router's one middleware. The
// input is "Name: value" lines; a first line "OPTIONS" makes the request a preflight.
#include <cstdlib>
#include <string>
#include <vector>

#include "controllers/local.hpp"
#include "fuzz/harness.hpp"
#include "net/http.hpp"

namespace {

constexpr std::uint16_t kPort = 41873;

std::string Trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out(v);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv(std::string(controllers::kAllowedOriginsVar).c_str(), "app://tolvane", 1);
  ::setenv(std::string(controllers::kAllowedHostsVar).c_str(), "tolvane.internal:8080", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  net::Request req;
  req.method = "GET";
  req.local_port = kPort;
  bool first = true;
  while (!text.empty()) {
    std::string_view line = fuzz::TakeLine(text);
    if (first && line == "OPTIONS") req.method = "OPTIONS";
    first = false;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }

  const std::vector<std::string> configured_origins = {"app://tolvane"};
  const std::vector<std::string> configured_hosts = {"tolvane.internal:8080"};
  std::vector<std::string> hosts = req.headers.Values("Host");
  std::vector<std::string> origins = req.headers.Values("Origin");
  bool host_ok = hosts.empty() || (hosts.size() == 1 && controllers::LocalHostAllowed(hosts[0], kPort, configured_hosts));
  bool origin_ok = origins.size() == 1 && controllers::LocalOriginAllowed(origins[0], configured_origins);
  bool cross_site = false;
  for (const std::string& v : req.headers.Values("Sec-Fetch-Site")) cross_site = cross_site || Trimmed(v) == "cross-site";
  // Served: a loopback (or configured) host, and an allowed origin or none; a page of another
  // site only when it names an allowed origin.
  bool should_serve = host_ok && (origins.empty() ? !cross_site : origin_ok);

  bool reached = false;
  net::Response res;
  controllers::localCORSMiddleware([&](net::Request&, net::Response&) { reached = true; })(req, res);
  bool served = reached || (req.method == "OPTIONS" && res.status == 200);
  if (served != should_serve) fuzz::Fail(should_serve ? "an allowed request refused" : "a foreign request served");
  if (reached && req.method == "OPTIONS") fuzz::Fail("a preflight reached the handler");
  if (!served && (res.status != 403 || res.headers.Has("Access-Control-Allow-Origin"))) {
    fuzz::Fail("a refusal without 403 or with a CORS header");
  }
  if (served && res.headers.Get("Access-Control-Allow-Origin") != (origins.empty() ? "*" : origins[0])) {
    fuzz::Fail("a CORS header naming another origin");
  }
  return 0;
}
