#include "controllers/tickets.hpp"

#include <any>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>

#include "data_server/print.hpp"
#include "utils/random.hpp"
#include "net/reply.hpp"

namespace controllers {

std::string GrantTicketFor(TicketTable& table, const std::string& user) {
  std::lock_guard lock(table.mu);
  if (auto old = table.by_user.find(user); old != table.by_user.end()) {
    table.tickets.erase(old->second);
    table.by_user.erase(old);
  }
  std::string ticket;
  do {
    ticket = utils::RandStringBytesRmndr(kTicketLength);
  } while (table.tickets.count(ticket) != 0);
  table.tickets.emplace(ticket, user);
  table.by_user.emplace(user, ticket);
  return ticket;
}

utils::Result<std::string> TakeTicket(TicketTable& table, const std::string& ticket) {
  std::lock_guard lock(table.mu);
  auto it = table.tickets.find(ticket);
  if (it == table.tickets.end()) return utils::Error("unknown ticket", utils::Error::Code::kNotFound);
  std::string user = std::move(it->second);
  table.tickets.erase(it);
  table.by_user.erase(user);
  return user;
}

void GrantTicket(net::Request& req, net::Response& res) {
  const boost::uuids::uuid* user = nullptr;
  if (auto it = req.context.find("UserUUID"); it != req.context.end()) {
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
