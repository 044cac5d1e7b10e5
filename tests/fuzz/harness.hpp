#pragma once
// Shared pieces of the fuzz harnesses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text up to the next line end (or the end), taken off the front of `text`.
inline std::string_view TakeLine(std::string_view& text) {
  std::size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

// A directory of its own under the system's temporary directory, removed at exit.
const std::string& ScratchDir();

// Ends the run with a message: a broken promise, not a crash of the code under test, so the
// fuzzer keeps the input that led here.
[[noreturn]] void Fail(std::string_view what);


}  // namespace fuzz
