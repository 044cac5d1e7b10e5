#pragma once
// Cloud mode: the service log, request dumps, CORS, the guarded route groups and HTTPS.
#include <memory>
#include <string>
#include <string_view>

#include "net/router.hpp"
#include "net/server.hpp"

namespace controllers {

// Writes a dump of every routed request to the log, with the values of "Authorization" and of
// the query parameter "ticket" replaced by "[redacted]", then calls next.
net::HandlerFunc httpLogger(net::HandlerFunc next);
// "Access-Control-Allow-Origin" is the web client's origin; OPTIONS requests are answered here.
net::HandlerFunc CORSMiddleware(net::HandlerFunc next);

// The request target with the value of every "ticket" query parameter replaced by "[redacted]".
std::string RedactTicket(std::string_view target);

// Handlers of the cloud routes.
void HealthCheck(net::Request& req, net::Response& res);
// Routes whose handlers are not in this build yet: 501 with a one-line JSON message.
void NotImplemented(net::Request& req, net::Response& res);

// The body limits and time bounds of both modes, from TOLVANE_MAX_BODY_BYTES,
// TOLVANE_MAX_UPLOAD_BYTES, TOLVANE_BODY_TIMEOUT and TOLVANE_UPLOAD_TIMEOUT.
void SetBodyLimits(net::ServerOptions& options);

// The cloud route table with its middlewares and guards.
std::unique_ptr<net::Router> NewCloudRouter();

// The cloud branch of the entry: opens the service log, builds the router, reads the TLS files
// and the port, announces the port and serves HTTPS until SIGTERM/SIGINT or a serving failure.
// Returns the process status once the server is stopped and every connection thread and worker
// is joined; ends the process itself on a missing variable or an unopenable log (before any
// thread is started).
int RunCloud();

}  // namespace controllers
