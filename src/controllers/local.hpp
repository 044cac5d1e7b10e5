#pragma once
// Local mode: a companion server of the desktop application on a loopback port.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "net/router.hpp"

namespace controllers {

// The handler of the local route "/": upgrades to a WebSocket (refused with 403 for an Origin
// that LocalOriginAllowed refuses) and serves the connection as a session, with a fresh random
// user identity.
void ServeTolvaneLocal(net::Request& req, net::Response& res);

// The setting that names further origins of desktop shells, comma-separated.
inline constexpr std::string_view kAllowedOriginsVar = "TOLVANE_ALLOWED_ORIGINS";

// Whether a request with this Origin may use the local service: a file: origin, a loopback
// origin over http (localhost, 127.0.0.1, [::1], any port) or one of `configured` ("null"
// only when configured).
bool LocalOriginAllowed(std::string_view origin, std::span<const std::string> configured);

// The setting that names further Host header values the local service answers to.
inline constexpr std::string_view kAllowedHostsVar = "TOLVANE_ALLOWED_HOSTS";

// Whether a request with this Host header may use the local service listening on `port`:
// localhost, 127.0.0.1 or [::1], with that port or none, or one of `configured`.
bool LocalHostAllowed(std::string_view host, uint16_t port, std::span<const std::string> configured);

// The one middleware of the local router, for every matched request. A request with an Origin
// that LocalOriginAllowed refuses (or with several Origin headers), with a Host that
// LocalHostAllowed refuses (or several), or that a browser marks as coming from another site
// ("Sec-Fetch-Site: cross-site") without naming an allowed Origin gets 403 and nothing else
// runs: so a link or window a foreign page opens (a navigation) and what it loads through tags
// are refused, while the CORS requests of the allowed origins, which are another site to the
// loopback, are served. Requests without Sec-Fetch headers are judged by Origin and Host alone.
// Without an Origin: "Access-Control-Allow-Origin: *"; with an allowed one, that origin and
// "Vary: Origin". OPTIONS requests are answered here (200, empty body) with the allowed methods
// and headers and never reach the route's handler.
net::HandlerFunc localCORSMiddleware(net::HandlerFunc next);

// The local route table with localCORSMiddleware.
std::unique_ptr<net::Router> NewLocalRouter();

// Prints "Port: <port> <time>" every 2 seconds until a tick finds a session running.
void announcePort(uint16_t port);

// The local branch of the entry: listens on localhost with a port the system chooses, prints
// "Port: <port>", starts the announcer and serves until SIGTERM/SIGINT or a serving failure.
// Returns 2 on a listen failure; otherwise 0 once the server is stopped and every connection
// thread, worker and the announcer are joined, after printing the serving error (none after a
// signal).
int RunLocal();

// Each maximal run of bytes that are not valid UTF-8 becomes one "+".
std::string ReplaceInvalidUTF8(std::string_view text);

// The formatted announcement time: local date and time with nanoseconds, zone offset and
// abbreviation, and the monotonic reading since start ("m=+2.000081234").
std::string AnnouncementTime();

}  // namespace controllers
