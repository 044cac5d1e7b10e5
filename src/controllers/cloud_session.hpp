#pragma once
// The live interface of cloud mode: a WebSocket opened with a one-time ticket, on which every
// frame carries its own access token and a GraphQL request for the connection's project.
#include <chrono>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace controllers {

// Default of TOLVANE_WS_READ_DEADLINE: a connection that sends no message and no ping for this
// long ends.
inline constexpr std::chrono::seconds kDefaultReadDeadline{60};
inline constexpr std::string_view kReplacedReason = "Closing due to opening a new connection.";
inline constexpr std::uint16_t kReplacedCode = 4000;
// The refusal of a request with more dbOpen fields than one request may hold (their rights are
// all asked before it runs).
inline constexpr std::string_view kTooManyOpens = "a request may hold at most 16 dbOpen fields";
// The close of a session whose log file cannot be opened (1011: the server met a condition that
// keeps it from serving the request); the reason names no path.
inline constexpr std::uint16_t kSessionLogFailedCode = 1011;
inline constexpr std::string_view kSessionLogFailedReason = "The session log cannot be opened.";

// GET /v1/tolvane with the query parameter "ticket": trades the ticket for a WebSocket session
// of the ticket's user, after telling the user's older sessions to close. Refusals are JSON
// with status 200 ("Malformed ticket.", "Invalid ticket."). The ticket is consumed only by an
// upgrade that succeeds, and is never printed.
void ServeTolvane(net::Request& req, net::Response& res);

// The name of a session's log file: LOGDIR, the user, "-" and the local date (YYYY-MM-DD).
std::string SessionLogName(std::string_view logdir, std::string_view user, std::time_t when);

// The error payload {"errors":[{"message":text}]}.
std::string createInternalError(std::string_view text);

}  // namespace controllers
