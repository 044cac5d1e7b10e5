#include "fuzz/harness.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

const std::string& ScratchDir() {
  // Never destroyed: the clean-up below runs at exit, after static strings would have gone
  // (it is registered before the string's own destructor, so it would run after it).
  static const std::string* const dir = [] {
    auto* templ = new std::string((std::filesystem::temp_directory_path() / "tolvane-fuzz.XXXXXX").string());
    if (mkdtemp(templ->data()) == nullptr) Fail("cannot make a scratch directory");
    std::atexit([] { std::error_code ec; std::filesystem::remove_all(ScratchDir(), ec); });
    return templ;
  }();
  return *dir;
}

void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz harness: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
