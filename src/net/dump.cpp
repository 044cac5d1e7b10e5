#include "net/dump.hpp"

#include <algorithm>
#include <strings.h>

namespace net {

std::string DumpRequest(const Request& req, const std::vector<std::string>& redact) {
  auto redacted = [&](const std::string& name) {
    return std::any_of(redact.begin(), redact.end(),
                       [&](const std::string& r) { return strcasecmp(r.c_str(), name.c_str()) == 0; });
  };
  std::string out;
  out.reserve(256 + req.body.size());
  out += req.method + " " + (req.target.empty() ? req.path : req.target) + " HTTP/1.1\r\n";
  std::string host = req.headers.Get("Host");
  if (!host.empty()) out += "Host: " + (redacted("Host") ? std::string("[redacted]") : host) + "\r\n";
  for (const auto& [name, value] : req.headers.All()) {
    if (strcasecmp(name.c_str(), "Host") == 0) continue;
    out += name + ": " + (redacted(name) ? std::string("[redacted]") : value) + "\r\n";
  }
  out += "\r\n";
  out += req.body;
  return out;
}

}  // namespace net
