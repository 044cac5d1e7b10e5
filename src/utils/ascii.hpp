#pragma once
// ASCII case folding, for names that compare without regard to case (SQL identifiers, media
// types, file extensions); bytes past ASCII are kept as they are.
#include <string>
#include <string_view>

namespace utils {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace utils
