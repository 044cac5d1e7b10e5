#pragma once
// Cloud mode: the service log, request dumps, CORS, the guarded route groups and HTTPS.
#include <memory>
#include <string>
#include <string_view>

#include "net/router.hpp"
#include "net/server.hpp"
#include "utils/result.hpp"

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

// The status of a process whose serving failed (a port that cannot be bound, certificate or key
// files that cannot be loaded, a listener that fails), in both modes; 1 stays the status of a
// start-up refused for its settings.
inline constexpr int kServingFailedStatus = 2;
// Reports a serving failure: the error text as a line on standard output (ended, so that what
// a supervisor or shell prints next does not run into it), and as a log entry: in the process log, and on standard error as
// well when the process log is the service log file `service_log` (unless that file is standard
// error itself, as with LOGFILE=/dev/stderr). Gives kServingFailedStatus.
int ServingFailed(std::string_view error, const std::string& service_log = "");

// The directory the session logs go into: LOGDIR is a prefix of their names, so it is the part
// of LOGDIR up to its last "/" ("." without one, "/" for a prefix right under the root).
std::string SessionLogDirectory(std::string_view logdir);
// Checks at start what live sessions will need, so that a user does not meet it first: the
// directory of the session logs when LOGDIR is set (it must exist and be writable), and the
// directory "temp-projects" of uploads and downloads in the working directory (made with
// permissions for the owner only when missing). The error names the setting and the directory.
utils::Result<void> PrepareCloudFiles();

// The cloud route table with its middlewares and guards.
std::unique_ptr<net::Router> NewCloudRouter();

// The cloud branch of the entry: opens the service log, checks the files of sessions and
// uploads (PrepareCloudFiles), builds the router, reads the TLS files and the port, announces
// the port and serves HTTPS until SIGTERM/SIGINT or a serving failure. Returns the process
// status once the server is stopped and every connection thread and worker is joined: 0 after
// a signal, kServingFailedStatus after a serving failure. Ends the process itself with status 1
// on a missing variable, an unopenable log or a failed check (before any thread is started).
int RunCloud();

}  // namespace controllers
