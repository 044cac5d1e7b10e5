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
    auto file = net::ReadFormFile(req, field);
    if (file && file->content.size() > req.body.size()) fuzz::Fail("a part larger than the body");
  }
  (void)net::ParseMediaType(text.substr(0, nl));
  return 0;
}
