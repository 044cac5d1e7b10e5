#pragma once
// Text that is already encoded JSON (for instance a GraphQL result), written without reparsing.
#include <string>

namespace utils {

struct RawJSON {
  std::string text;
};

}  // namespace utils
