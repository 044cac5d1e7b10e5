#pragma once
// Local mode: a companion server of the desktop application on a loopback port.
#include <cstdint>
#include <memory>
#include <string>

#include "net/http.hpp"
#include "net/router.hpp"
#include "net/websocket.hpp"

namespace controllers {

// The handler of the local route "/": upgrades to a WebSocket and serves the connection on a
// thread of its own, with a fresh random user identity.
void ServeTolvaneLocal(net::Request& req, net::Response& res);

// The one middleware of the local router: "Access-Control-Allow-Origin: *" on every matched
// request; OPTIONS requests are answered here (200, empty body) with the allowed methods and
// headers and never reach the route's handler.
net::HandlerFunc localCORSMiddleware(net::HandlerFunc next);

// The local route table with localCORSMiddleware.
std::unique_ptr<net::Router> NewLocalRouter();

// Prints "Port: <port> <time>" every 2 seconds until a tick finds a session running.
void announcePort(uint16_t port);

// The local branch of the entry: listens on localhost with a port the system chooses, prints
// "Port: <port>", starts the announcer and serves. A listen failure ends the process with
// status 2; returns (status 0) after printing the serving error.
int RunLocal();

// Each maximal run of bytes that are not valid UTF-8 becomes one "+".
std::string ReplaceInvalidUTF8(std::string_view text);

// The formatted announcement time: local date and time with nanoseconds, zone offset and
// abbreviation, and the monotonic reading since start ("m=+2.000081234").
std::string AnnouncementTime();

}  // namespace controllers
