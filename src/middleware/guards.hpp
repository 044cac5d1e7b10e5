#pragma once
// The checks between the cloud router and the handlers: the access-token guard, the same token
// check for WebSocket frames, and the internal-key guard.
#include <boost/uuid/uuid.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "net/router.hpp"

namespace middleware {

// Set once at start in cloud mode, read-only afterwards; empty in local mode.
extern std::string APIKey;     // INTERNAL_API_KEY
extern std::string VerifyKey;  // TOKEN_VERIFY_KEY: its bytes are the HMAC key of user tokens

// Admits a request with "Authorization: <word> <token>" holding a valid token, and puts the
// token's user (boost::uuids::uuid) under "UserUUID" and its region (std::string) under
// "Region" in the request context. WebSocket upgrades pass without a token: their one-time
// ticket authorises them.
net::HandlerFunc AccountJwtAuthentication(net::HandlerFunc next);

// The token check of one WebSocket frame's "auth" (the bare token): accepted and its user.
std::pair<bool, boost::uuids::uuid> AccountAccessValidation(std::string_view token);

// Admits a request with "Authorization: <word> <internal key>". Ends the process when no
// internal key is configured (checked once, when the guard is built).
net::HandlerFunc InternalAPIKey(net::HandlerFunc next);

void checkAPIKeyPresent();
bool hasValidVerifyKey();

// Equality of two secrets in time that does not depend on where they differ.
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace middleware
