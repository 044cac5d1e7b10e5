#pragma once
// One-time tickets: the client trades its access token for a ticket, then opens the WebSocket
// with the ticket. Every access to a ticket table holds its lock.
#include <string>
#include <string_view>

#include "controllers/controllers.hpp"
#include "net/http.hpp"
#include "utils/result.hpp"

namespace controllers {

inline constexpr int kTicketLength = 16;

// Draws a fresh ticket for the user (one that no other ticket of the table has), stores it and
// drops the user's earlier ticket.
std::string GrantTicketFor(TicketTable& table, const std::string& user);
// The ticket's user, the ticket then being gone; not-found for an unknown ticket.
utils::Result<std::string> TakeTicket(TicketTable& table, const std::string& ticket);

// GET /v1/tolvane/ticket behind the token guard: a ticket for the guard's "UserUUID".
void GrantTicket(net::Request& req, net::Response& res);

}  // namespace controllers
