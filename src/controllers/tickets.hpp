#pragma once
// One-time tickets: the client trades its access token for a ticket, then opens the WebSocket
// with the ticket. Every access to a ticket table holds its lock.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/controllers.hpp"
#include "net/http.hpp"
#include "utils/result.hpp"

namespace controllers {

inline constexpr int kTicketLength = 16;
// Default of TOLVANE_TICKET_TTL: how long a ticket stays valid after its grant.
inline constexpr std::chrono::seconds kDefaultTicketTTL{60};

// TOLVANE_TICKET_TTL, read once.
std::chrono::steady_clock::duration TicketTTL();

// Draws a fresh ticket for the user (one that no other ticket of the table has), stores it,
// valid for `ttl`, and drops the user's earlier ticket.
std::string GrantTicketFor(TicketTable& table, const std::string& user,
                           std::chrono::steady_clock::duration ttl = TicketTTL());
// The ticket's user, the ticket then being gone; not-found for an unknown or expired ticket.
utils::Result<std::string> TakeTicket(TicketTable& table, const std::string& ticket);
// Puts a taken ticket back (its upgrade failed), unless the user has been granted another
// meanwhile; it keeps its original end of validity.
void RestoreTicket(TicketTable& table, const std::string& ticket, const std::string& user,
                   std::chrono::steady_clock::time_point expires);
// The end of validity of a ticket in the table.
std::optional<std::chrono::steady_clock::time_point> TicketExpiry(TicketTable& table, const std::string& ticket);
// Tickets in the table.
std::size_t TicketCount(TicketTable& table);

// GET /v1/tolvane/ticket behind the token guard: a ticket for the guard's "UserUUID".
void GrantTicket(net::Request& req, net::Response& res);

}  // namespace controllers
