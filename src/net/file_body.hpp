#pragma once
// Replies whose body is the content of an open file, sent from the file in pieces as the peer
// takes them: a reply of hundreds of megabytes is never held in memory.
#include <string>

#include "net/http.hpp"
#include "utils/result.hpp"

namespace net {

// Replies with status `res.status`, the headers of `res` and the bytes of the open file `fd`
// from its start to its end as the body (Content-Length from the file's size; no body for a
// HEAD request). Takes the connection over, like a WebSocket upgrade: the server writes nothing
// more on it, and it is closed after the body ("Connection: close"). Each piece must be taken
// by the peer within 30 seconds, else the connection is dropped. Without a connection to take
// (a handler called outside the server) the file is read into `res.body` instead. `fd` stays
// open.
utils::Result<void> ServeFileBody(Request& req, Response& res, int fd);

}  // namespace net
