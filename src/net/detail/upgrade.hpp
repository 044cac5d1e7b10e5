#pragma once
// Internal to src/net: the checks of a WebSocket handshake request.
#include <string>

#include "net/http.hpp"
#include "net/ws_session.hpp"  // OriginCheck
#include "utils/result.hpp"

namespace net::detail {

// Fills `res` with the refusal (status, text body, headers) and gives the error to return.
utils::Error RefuseUpgrade(Response& res, int status, std::string why);

// Checks that the request is a WebSocket handshake the endpoint accepts; on failure `res`
// holds the refusal (400, 405, 403).
utils::Result<void> CheckUpgrade(Request& req, Response& res, const OriginCheck& check_origin);

}  // namespace net::detail
