#pragma once
// Strict reading of UUID texts, and of the hex digits they (and percent escapes) are made of.
#include <boost/uuid/uuid.hpp>
#include <string_view>

namespace utils {

// The value of one hexadecimal digit (either case), or -1 for any other character.
int HexDigit(char c);

// Canonical UUID text (8-4-4-4-12 hex digits, either case); false for anything else.
bool ParseUUID(std::string_view text, boost::uuids::uuid& out);

}  // namespace utils
