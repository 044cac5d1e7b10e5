#pragma once
// Text dump of a request in HTTP/1.1 form, for request logs.
#include <string>
#include <vector>

#include "net/http.hpp"

namespace net {

// Request line, the Host line, the other headers in arrival order, a blank line and the body.
// Values of the headers named in `redact` (any case) are replaced by "[redacted]", so that
// credentials such as "Authorization" stay out of logs. The request is not changed.
std::string DumpRequest(const Request& req, const std::vector<std::string>& redact = {});

}  // namespace net
