// RFC 3339 times of requests (DateTime literals) and stored times of project files.
#include <string>

#include "fuzz/harness.hpp"
#include "json/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (auto t = json::ParseRFC3339(text)) {
    // What the service writes back must read as the same instant.
    std::string again = json::FormatRFC3339(*t);
    auto back = json::ParseRFC3339(again);
    if (!back || !(*back == *t)) fuzz::Fail("RFC 3339 text does not read back: " + again);
    char buf[json::kMaxTimeText];
    std::size_t n = json::PutRFC3339(buf, *t);
    if (std::string_view(buf, n) != again) fuzz::Fail("the two RFC 3339 writers differ");
    auto stored = json::ParseStored(json::FormatSQLite(*t));
    if (!stored || !(*stored == *t)) fuzz::Fail("stored text does not read back");
  }
  if (auto t = json::ParseStored(text)) {
    auto back = json::ParseStored(json::FormatSQLite(*t));
    if (!back || !(*back == *t)) fuzz::Fail("stored text does not read back");
  }
  return 0;
}
