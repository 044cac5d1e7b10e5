#pragma once
// Text dump of a request in HTTP/1.1 form, for request logs.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace net {

// The most body bytes a dump shows; the rest is left out and marked.
inline constexpr std::size_t kDumpBodyBytes = 4096;

// Whether a header or query parameter of this name carries a secret: its name holds "ticket",
// "token", "authorization", "cookie" or "key" in any case, also behind percent escapes.
bool SecretName(std::string_view name);

// Request line, the Host line, the other headers in arrival order, a blank line and at most
// kDumpBodyBytes of the body. Control characters and backslashes of the target, the header
// values and the body are written as escapes, so that nothing a client sends can start a line of
// its own in a log. Values of the headers named in `redact` (any case) and of every header and
// query parameter whose name is a SecretName are replaced by "[redacted]", so that credentials
// stay out of logs. The request is not changed.
std::string DumpRequest(const Request& req, const std::vector<std::string>& redact = {});

}  // namespace net
