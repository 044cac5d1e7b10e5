/*
 * Defines the process-wide ticket table, session manager, party manager and local-connection flag,
 * and builds them in Init; the origin check logs each upgrade's Origin and accepts it.
 */
#include "controllers/controllers.hpp"

#include "data_server/env/party.hpp"
#include "data_server/print.hpp"

namespace controllers {

std::shared_ptr<TicketTable> tickets;
std::shared_ptr<session::SessionManager> sessionManager;
std::shared_ptr<data_server::env::PartyManager> partyManager;
std::atomic<bool> Connected{false};

bool CheckOrigin(const net::Request& req) {
  data_server::PrintLine(req.headers.Get("Origin"));
  return true;
}

// Must run before any handler dereferences tickets, sessionManager or partyManager, since each
// pointer stays null until assigned here.
void Init() {
  tickets = std::make_shared<TicketTable>();
  sessionManager = session::NewSessionManager();  // null in local mode
  partyManager = data_server::env::NewPartyManager();  // reached by cloud connections only
}

}  // namespace controllers
