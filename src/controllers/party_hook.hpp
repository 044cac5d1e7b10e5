#pragma once
// The privilege change hook: another service announces a user's new right on a project, or the
// end of it, and the live parties follow.
#include "net/http.hpp"

namespace controllers {

// POST /v1/internal/partyhook behind the internal-key guard; the body is a privilege record.
// "revoke" false: the member's right changes. "revoke" and "all": every member of the project's
// party who is not an owner is taken out. "revoke" alone: the user leaves whatever party it is
// in. 200 with an empty body; 400 with an empty body when "project" or "user" is no UUID.
void PartyHook(net::Request& req, net::Response& res);

}  // namespace controllers
