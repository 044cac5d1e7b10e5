// Request paths and query texts: cleaning (the redirect target) and percent decoding.
#include <string>

#include "fuzz/harness.hpp"
#include "net/http.hpp"
#include "net/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::string clean = net::CleanPath(text);
  if (clean.empty() || clean.front() != '/') fuzz::Fail("a cleaned path must start with '/'");
  // A redirect to the cleaned path must not redirect again.
  if (net::CleanPath(clean) != clean) fuzz::Fail("cleaning is not idempotent: " + clean);
  if (clean.find("//") != std::string::npos) fuzz::Fail("a cleaned path keeps '//'");

  (void)net::PercentDecode(text, false);
  (void)net::PercentDecode(text, true);

  net::Request req;
  req.query = std::string(text);
  for (const char* name : {"name", "ticket", "", "a b"}) (void)req.QueryParam(name);
  return 0;
}
