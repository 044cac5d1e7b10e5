#pragma once
// Text dump of a request in HTTP/1.1 form, for request logs.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace net {

// The request-context value (true) that the router puts on a request whose route takes
// uploads (RouteOptions::upload): whole projects of users, which no log shows.
inline constexpr const char* kUploadRouteContext = "net.upload_route";

// The most characters a dump shows of a body (escapes included); the rest is left out and marked.
inline constexpr std::size_t kDumpBodyBytes = 4096;

// Whether a header or query parameter of this name carries a secret: its name holds "ticket",
// "token", "authorization", "cookie" or "key" in any case, also behind percent escapes.
bool SecretName(std::string_view name);

// Request line, the Host line, the other headers in arrival order, a blank line and at most
// kDumpBodyBytes characters of the body. Control characters and backslashes of the target, the
// header values and the body are written as escapes, so that nothing a client sends can start a
// line of its own in a log. Values of the headers named in `redact` (any case) and of every
// header and query parameter whose name is a SecretName are replaced by "[redacted]", so that
// credentials stay out of logs. The body of an upload route (kUploadRouteContext) is never
// shown: in its place, its size and the name of the file it carries, when it names one. The
// request is not changed.
std::string DumpRequest(const Request& req, const std::vector<std::string>& redact = {});

}  // namespace net
