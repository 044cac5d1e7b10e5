#pragma once
// Process-wide objects of the service front and the start-up step of this module.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "data_server/env/user_env.hpp"
#include "net/http.hpp"
#include "session/session_manager.hpp"

namespace controllers {

// One-time tickets of cloud mode: ticket text -> user UUID text. Change it only through the
// operations of controllers/tickets.hpp, which keep the user index in step.
struct TicketTable {
  std::mutex mu;
  std::map<std::string, std::string> tickets;
  std::map<std::string, std::string> by_user;  // user UUID text -> that user's one ticket
  // A ticket travels in a URL, which proxies log: it is valid only this long after its grant.
  std::map<std::string, std::chrono::steady_clock::time_point> expires;  // ticket -> end of validity
};
extern std::shared_ptr<TicketTable> tickets;

// The session manager of cloud mode; null in local mode.
extern std::shared_ptr<session::SessionManager> sessionManager;

// The one party manager of the process; cloud connections only (local ones belong to no party).
extern std::shared_ptr<data_server::env::PartyManager> partyManager;

// True while a local WebSocket session runs; read by the port announcer.
extern std::atomic<bool> Connected;

// The origin check of every WebSocket upgrade: prints the request's "Origin" as one line and
// accepts every origin (the desktop application and web clients connect from anywhere).
bool CheckOrigin(const net::Request& req);

// Start-up step: the ticket table, the session manager (cloud mode; none in local mode) and the
// party manager, in that order.
void Init();

}  // namespace controllers
