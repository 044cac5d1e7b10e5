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

// A directory of its own under the system's temporary directory, removed at exit.
const std::string& ScratchDir();

// Ends the run with a message: a broken promise, not a crash of the code under test, so the
// fuzzer keeps the input that led here.
[[noreturn]] void Fail(std::string_view what);


}  // namespace fuzz
