#pragma once
// File replies: whole files, byte ranges and conditional requests.
#include <chrono>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace net {

// Media type of a file name's extension ("" when unknown).
std::string TypeByExtension(std::string_view filename);
// Media type from the first bytes of a content; "application/octet-stream" when nothing fits.
std::string DetectContentType(std::string_view data);
// HTTP date form: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// Replies with `content` as the file `name` modified at `modified`: status 200, or 206 with one
// range or a multipart/byteranges body for several, 416 when no range can be met, 304 when
// If-Modified-Since is not older. Sets Content-Type (extension, else the first bytes, unless
// the handler set one), Last-Modified, Accept-Ranges. Content-Length comes from the body.
void ServeContent(const Request& req, Response& res, std::string_view name,
                  std::chrono::system_clock::time_point modified, std::string content);

// Reads the file at `path` whole and replies with it as ServeContent does. A file that cannot be
// read gives 404 "404 page not found" or 500 with the error text.
void ServeFile(const Request& req, Response& res, const std::string& path);

}  // namespace net
