#pragma once
// Reading multipart/form-data request bodies.
#include <map>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "utils/result.hpp"

namespace net {

struct FormFile {
  std::string field;     // form field name
  std::string filename;  // as sent, without any directory part
  Headers headers;       // the part's own headers (Content-Disposition, Content-Type, ...)
  std::string content;   // the file's bytes
};

// Finds the first part of the field `field` that carries a file name. The errors: "request
// Content-Type isn't multipart/form-data", "no multipart boundary param in Content-Type",
// "http: no such file" (no such field; not-found), or "multipart: ..." for a malformed body.
utils::Result<FormFile> ReadFormFile(const Request& req, std::string_view field);

// The same without copying the file's bytes: `content` points into req.body and is valid while
// the body is neither changed nor released.
struct FormFileView {
  std::string field;
  std::string filename;
  Headers headers;
  std::string_view content;
};
utils::Result<FormFileView> FindFormFile(const Request& req, std::string_view field);

// A header value such as `form-data; name="a"; filename="b"`: the value before the first ';'
// (lower case) and the parameters (names lower case). Parameters that cannot be read are left out.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
MediaType ParseMediaType(std::string_view value);

}  // namespace net
