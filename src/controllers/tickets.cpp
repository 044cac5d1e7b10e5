/*
 * Keeps one-time tickets in a table of three maps under the table's lock: ticket to user, user to
 * ticket, and ticket to end of validity. Granting keeps at most one ticket per user and prunes
 * expired ones. Taking removes a ticket even when it has expired. Restoring puts a taken ticket
 * back unless the user or the ticket has been claimed meanwhile. GrantTicket is the HTTP entry
 * that grants a ticket for the UUID found in the request context.
 */
#include "controllers/tickets.hpp"

#include <any>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>

#include "data_server/graphql_server.hpp"
#include "data_server/print.hpp"
#include "utils/random.hpp"
#include "net/reply.hpp"

namespace controllers {

std::chrono::steady_clock::duration TicketTTL() {
  // A static local, so the setting is read on the first call only; later changes to the
  // environment are not seen.
  static const std::chrono::seconds ttl(
      data_server::NumberSetting("TOLVANE_TICKET_TTL", static_cast<std::uint64_t>(kDefaultTicketTTL.count())));
  return ttl;
}

std::string GrantTicketFor(TicketTable& table, const std::string& user, std::chrono::steady_clock::duration ttl) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(table.mu);
  // Dropping the earlier ticket first keeps by_user one-to-one: a user never holds two tickets.
  if (auto old = table.by_user.find(user); old != table.by_user.end()) {
    table.tickets.erase(old->second);
    table.expires.erase(old->second);
    table.by_user.erase(old);
  }
  // Tickets never presented would stay for ever otherwise.
  for (auto it = table.expires.begin(); it != table.expires.end();) {
    // An end equal to now counts as expired, matching the <= test in TakeTicket.
    if (it->second > now) {
      ++it;
      continue;
    }
    if (auto t = table.tickets.find(it->first); t != table.tickets.end()) {
      table.by_user.erase(t->second);
      table.tickets.erase(t);
    }
    it = table.expires.erase(it);
  }
  std::string ticket;
  // A colliding draw is drawn again: emplace would keep the existing entry, leaving the new ticket
  // unstored.
  do {
    ticket = utils::RandStringBytesRmndr(kTicketLength);
  } while (table.tickets.count(ticket) != 0);
  table.tickets.emplace(ticket, user);
  table.by_user.emplace(user, ticket);
  table.expires.emplace(ticket, now + ttl);
  return ticket;
}

utils::Result<std::string> TakeTicket(TicketTable& table, const std::string& ticket) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(table.mu);
  auto it = table.tickets.find(ticket);
  if (it == table.tickets.end()) return utils::Error("unknown ticket", utils::Error::Code::kNotFound);
  // The user is moved out before the erase, because it is still needed for by_user and the result.
  std::string user = std::move(it->second);
  table.tickets.erase(it);
  table.by_user.erase(user);
  auto exp = table.expires.find(ticket);
  // An expired ticket is removed as well, so any ticket is used up by its first presentation,
  // valid or not.
  bool expired = exp != table.expires.end() && exp->second <= now;
  if (exp != table.expires.end()) table.expires.erase(exp);
  if (expired) return utils::Error("expired ticket", utils::Error::Code::kNotFound);
  return user;
}

void RestoreTicket(TicketTable& table, const std::string& ticket, const std::string& user,
                   std::chrono::steady_clock::time_point expires) {
  std::lock_guard lock(table.mu);
  // Either clash returns early: emplace keeps existing entries, so going on would leave the three
  // maps disagreeing.
  if (table.by_user.count(user) != 0 || table.tickets.count(ticket) != 0) return;
  table.tickets.emplace(ticket, user);
  table.by_user.emplace(user, ticket);
  table.expires.emplace(ticket, expires);
}

std::optional<std::chrono::steady_clock::time_point> TicketExpiry(TicketTable& table, const std::string& ticket) {
  std::lock_guard lock(table.mu);
  auto it = table.expires.find(ticket);
  if (it == table.expires.end()) return std::nullopt;
  return it->second;
}

std::size_t TicketCount(TicketTable& table) {
  std::lock_guard lock(table.mu);
  return table.tickets.size();
}

void GrantTicket(net::Request& req, net::Response& res) {
  const boost::uuids::uuid* user = nullptr;
  if (auto it = req.context.find("UserUUID"); it != req.context.end()) {
    // The pointer form of any_cast gives null for a wrong type, so a missing key and a non-uuid
    // value get the same reply.
    user = std::any_cast<boost::uuids::uuid>(&it->second);
  }
  if (user == nullptr) {
    data_server::PrintLine("Type assertion failed, invalid UUID.");
    utils::Respond(res, utils::Message(false, "Invalid uuid"));
    return;
  }
  std::string ticket = GrantTicketFor(*tickets, boost::uuids::to_string(*user));
  data_server::PrintLine("granting ticket");
  boost::json::object reply = utils::Message(true, "One time ticket granted.");
  reply["ticket"] = ticket;
  utils::Respond(res, reply);
}

}  // namespace controllers
