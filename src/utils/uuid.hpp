#pragma once
// Strict reading of UUID texts.
#include <boost/uuid/uuid.hpp>
#include <string_view>

namespace utils {

// Canonical UUID text (8-4-4-4-12 hex digits, either case); false for anything else.
bool ParseUUID(std::string_view text, boost::uuids::uuid& out);

}  // namespace utils
