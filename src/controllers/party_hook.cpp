/*
 * Applies a privilege record posted by another service to the live parties. The record is decoded
 * and echoed to the print log, and both of its UUIDs are checked. The party manager then changes a
 * user's right, empties a project's party, or disconnects one user.
 */
#include "controllers/party_hook.hpp"

#include <boost/uuid/uuid.hpp>

#include "controllers/controllers.hpp"
#include "data_server/env/party.hpp"
#include "data_server/env/privilege.hpp"
#include "data_server/print.hpp"
#include "utils/uuid.hpp"

namespace controllers {

void PartyHook(net::Request& req, net::Response& res) {
  using data_server::PrintLine;
  // A body that does not decode leaves the record empty, and its UUIDs then fail below.
  data_server::env::Privilege p = data_server::env::DecodePrivilege(req.body);
  PrintLine(data_server::env::EncodePrivilege(p));
  boost::uuids::uuid project{}, user{};
  if (!utils::ParseUUID(p.Project, project)) {
    PrintLine("invalid UUID format: project");
    res.WriteHeader(400);
    return;
  }
  if (!utils::ParseUUID(p.User, user)) {
    PrintLine("invalid UUID format: user");
    res.WriteHeader(400);
    return;
  }
  if (!p.Revoke) {
    partyManager->ChangePrivilege(user, project, p.Privilege);
  } else if (p.All) {
    partyManager->DisconnectAll(project);
  } else {
    // Only the single-user revocation passes a revocation frame along with the disconnect; the
    // project-wide path passes none.
    utils::WSMessage revoked = data_server::env::RevocationFrame();
    partyManager->Disconnect(user, &revoked);
  }
  res.WriteHeader(200);
}

}  // namespace controllers
