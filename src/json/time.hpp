#pragma once
// A point in time with the zone offset it was written in, as the service stores and emits it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z. The default is 0001-01-01T00:00:00Z, the "zero" time
  // that records carry when no time was ever set.
  std::int64_t unix_seconds = -62135596800;
  std::int32_t nanos = 0;           // 0..999'999'999
  std::int32_t offset_seconds = 0;  // zone offset east of UTC in which the time is shown

  bool IsZero() const { return unix_seconds == -62135596800 && nanos == 0; }
  static Time Now();  // current time in the local zone of the service
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
};

// RFC 3339: "2024-05-01T10:20:30.5+02:00"; the fraction only when not zero (trailing zeros
// dropped), "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
void AppendRFC3339(std::string& out, const Time& t);
// The same into buf, which must hold kMaxTimeText bytes; returns the length written.
inline constexpr std::size_t kMaxTimeText = 64;
std::size_t PutRFC3339(char* buf, const Time& t);

// Strict RFC 3339 (date-time production): 'T' or 't' separator, 'Z'/'z' or ±hh:mm, optional fraction.
std::optional<Time> ParseRFC3339(std::string_view text);

// SQLite text form "YYYY-MM-DD HH:MM:SS[.fraction]±HH:MM" (fraction without trailing zeros).
std::string FormatSQLite(const Time& t);
// The same into buf, which must hold kMaxTimeText bytes; returns the length written.
std::size_t PutSQLite(char* buf, const Time& t);
// Lenient reading of stored times: ' ' or 'T' separator, optional fraction, optional
// "Z"/±HH:MM/±HHMM offset (missing offset means UTC).
std::optional<Time> ParseStored(std::string_view text);

}  // namespace json
