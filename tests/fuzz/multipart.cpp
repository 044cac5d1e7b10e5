// Multipart form bodies: the input's first line is the Content-Type, the rest the body.
#include <string>

#include "fuzz/harness.hpp"
#include "net/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::size_t nl = text.find('\n');
  net::Request req;
  req.method = "POST";
  req.headers.Set("Content-Type", std::string(text.substr(0, nl)));
  if (nl != std::string_view::npos) req.body = std::string(text.substr(nl + 1));
  for (const char* field : {"file", "project", ""}) {
    net::FormFile file;
    std::string err = net::ReadFormFile(req, field, file);
    if (err.empty() && file.content.size() > req.body.size()) fuzz::Fail("a part larger than the body");
  }
  std::map<std::string, std::string> params;
  (void)net::ParseMediaType(text.substr(0, nl), params);
  return 0;
}
