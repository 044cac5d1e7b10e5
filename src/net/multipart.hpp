#pragma once
// Reading multipart/form-data request bodies.
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace net {

struct FormFile {
  std::string field;     // form field name
  std::string filename;  // as sent, without any directory part
  Headers headers;       // the part's own headers (Content-Disposition, Content-Type, ...)
  std::string content;   // the file's bytes
};

// Finds the first part of the field `field` that carries a file name. Gives an error text,
// empty on success: "request Content-Type isn't multipart/form-data", "no multipart boundary
// param in Content-Type", "http: no such file" (no such field), or "multipart: ..." for a
// malformed body.
std::string ReadFormFile(const Request& req, std::string_view field, FormFile& out);

// Parameters of a header value such as `form-data; name="a"; filename="b"`. Gives the
// value before the first ';' (lower case) and fills `params` (names lower case).
std::string ParseMediaType(std::string_view value, std::map<std::string, std::string>& params);

}  // namespace net
