#include "controllers/controllers.hpp"

#include "data_server/print.hpp"

namespace controllers {

std::shared_ptr<TicketTable> tickets;
std::shared_ptr<data_server::env::PartyManager> partyManager;
std::atomic<bool> Connected{false};

bool CheckOrigin(const net::Request& req) {
  data_server::PrintLine(req.headers.Get("Origin"));
  return true;
}

void Init() {
  tickets = std::make_shared<TicketTable>();
  // The session manager and the party manager serve cloud mode only and come with it.
}

}  // namespace controllers
