#pragma once
// Random text for one-time tickets.
#include <string>
#include <string_view>

namespace utils {

inline constexpr std::string_view kTicketAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// n characters (none when n <= 0) drawn uniformly from kTicketAlphabet with the operating
// system's cryptographically secure generator. Safe to call from any thread.
std::string RandStringBytesRmndr(int n);

}  // namespace utils
