/*
 * Converts between Time values and their RFC 3339 and SQLite text forms. Formatting shifts
 * unix_seconds by the stored offset, splits the result into a day count and seconds of the day,
 * turns the days into a civil date and writes digits straight into a caller buffer, which the
 * std::string variants then copy. Parsing runs a Scanner over the text and fills a Fields record,
 * then range-checks it with Valid once the whole text is consumed. It converts back through
 * DaysFromCivil, subtracting the offset to get UTC seconds. Now reads the realtime clock and takes
 * its offset from the local zone.
 */
#include "json/time.hpp"

#include <ctime>

namespace json {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the previous year and the
  // leap day falls at its end; e.g. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080,
  // and 4*146097+135080-719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of DaysFromCivil: shifts the count so day 0 is 0000-03-01, splits it into 400-year eras
// of 146097 days, recovers year, month and day, then bumps the year for January and February.
constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == -62135596800);

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Rounds toward negative infinity unlike '/': FloorDiv(-1, 86400) is -1, so one second before the
// epoch formats as 1969-12-31 23:59:59 rather than a negative time of day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes only the low two decimal digits of v.
char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// The magnitude is taken as -(y+1)+1 so the most negative int64 is not negated directly; y = -1
// comes out as "-0001".
char* PutYear(char* p, std::int64_t y) {
  // Years are written with at least four digits; negative years get a '-' before them.
  std::uint64_t u = y < 0 ? static_cast<std::uint64_t>(-(y + 1)) + 1 : static_cast<std::uint64_t>(y);
  if (y < 0) *p++ = '-';
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < 4; ++i) *p++ = '0';
  while (n > 0) *p++ = buf[--n];
  return p;
}

// Date, separator, time of day and the fraction (only when not zero); no offset.
char* PutLocal(char* p, const Time& t, char sep) {
  // Wall-clock seconds in the stored zone; unix_seconds 0 with offset 7200 prints
  // 1970-01-01T02:00:00.
  const std::int64_t local = t.unix_seconds + t.offset_seconds;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const auto secs = static_cast<unsigned>(local - days * kSecondsPerDay);
  const Civil c = CivilFromDays(days);
  p = PutYear(p, c.year);
  *p++ = '-';
  p = Put2(p, c.month);
  *p++ = '-';
  p = Put2(p, c.day);
  *p++ = sep;
  p = Put2(p, secs / 3600);
  *p++ = ':';
  p = Put2(p, secs / 60 % 60);
  *p++ = ':';
  p = Put2(p, secs % 60);
  if (t.nanos != 0) {
    // nanos are written as nine zero-padded digits, then trailing zeros are cut, so 500000000
    // gives ".5" and 1 gives ".000000001".
    char digits[9];
    auto ns = static_cast<unsigned>(t.nanos);
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    *p++ = '.';
    for (int i = 0; i < len; ++i) *p++ = digits[i];
  }
  return p;
}

char* PutOffset(char* p, std::int32_t offset) {
  *p++ = offset < 0 ? '-' : '+';
  // Widened to int64 before negating; seconds below a whole minute are dropped, so 19800 gives
  // "+05:30" and -3600 gives "-01:00".
  const auto minutes = static_cast<unsigned>(offset < 0 ? -static_cast<std::int64_t>(offset) : offset) / 60;
  p = Put2(p, minutes / 60);
  *p++ = ':';
  return Put2(p, minutes % 60);
}

// Cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  // Read position; advanced only by a successful match.
  std::size_t i = 0;

  bool AtEnd() const { return i >= s.size(); }
  char Peek() const { return AtEnd() ? '\0' : s[i]; }
  bool Eat(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++i;
    return true;
  }
  // Exactly n decimal digits.
  bool Digits(int n, unsigned& v) {
    // On any failure i is left where it was, so a partial match consumes nothing.
    if (s.size() - i < static_cast<std::size_t>(n)) return false;
    v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    return true;
  }
  // '.' was eaten: one or more digits; digits past the ninth are dropped.
  bool Fraction(std::int32_t& nanos) {
    // Digits past the ninth are still consumed; fewer than nine are scaled up, so "5" becomes
    // 500000000 and "123" becomes 123000000.
    std::int32_t v = 0;
    int n = 0;
    while (!AtEnd() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) v = v * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return false;
    for (int k = n; k < 9; ++k) v *= 10;
    nanos = v;
    return true;
  }
};

// Raw parsed values; offset is seconds east of UTC and stays 0 when the text has none, which reads
// it as UTC.
struct Fields {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
  std::int32_t offset = 0;
};

bool ScanDate(Scanner& sc, Fields& f) {
  return sc.Digits(4, f.year) && sc.Eat('-') && sc.Digits(2, f.month) && sc.Eat('-') &&
         sc.Digits(2, f.day);
}

// Feb 29 passes only in leap years via DaysInMonth; a second of 60 is rejected.
bool Valid(const Fields& f) {
  if (f.month < 1 || f.month > 12) return false;
  if (f.day < 1 || f.day > DaysInMonth(f.year, f.month)) return false;
  return f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

Time ToTime(const Fields& f) {
  Time t;
  const std::int64_t days = DaysFromCivil(f.year, f.month, f.day);
  // Subtracting the offset turns local wall time into UTC: 10:00:00+02:00 becomes 08:00:00Z, while
  // offset_seconds keeps +02:00 for printing.
  t.unix_seconds = days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  t.nanos = f.nanos;
  t.offset_seconds = f.offset;
  return t;
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.unix_seconds = ts.tv_sec;
  t.nanos = static_cast<std::int32_t>(ts.tv_nsec);
  std::tm tm{};
  const time_t secs = ts.tv_sec;
  // tm_gmtoff is the local zone's offset east of UTC; if localtime_r fails the offset stays 0 and
  // the time prints with Z.
  if (localtime_r(&secs, &tm) != nullptr) t.offset_seconds = static_cast<std::int32_t>(tm.tm_gmtoff);
  return t;
}

std::size_t PutRFC3339(char* buf, const Time& t) {
  char* p = PutLocal(buf, t, 'T');
  // A zero offset is written as 'Z' rather than "+00:00".
  if (t.offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    p = PutOffset(p, t.offset_seconds);
  }
  return static_cast<std::size_t>(p - buf);
}

void AppendRFC3339(std::string& out, const Time& t) {
  char buf[kMaxTimeText];
  out.append(buf, PutRFC3339(buf, t));
}

std::string FormatRFC3339(const Time& t) {
  char buf[kMaxTimeText];
  return std::string(buf, PutRFC3339(buf, t));
}

std::size_t PutSQLite(char* buf, const Time& t) {
  // The SQLite form always carries a numeric offset, "+00:00" included.
  char* p = PutLocal(buf, t, ' ');
  p = PutOffset(p, t.offset_seconds);
  return static_cast<std::size_t>(p - buf);
}

std::string FormatSQLite(const Time& t) {
  char buf[kMaxTimeText];
  return std::string(buf, PutSQLite(buf, t));
}

std::optional<Time> ParseRFC3339(std::string_view text) {
  Scanner sc{text};
  Fields f;
  if (!ScanDate(sc, f)) return std::nullopt;
  if (!sc.Eat('T') && !sc.Eat('t')) return std::nullopt;
  if (!(sc.Digits(2, f.hour) && sc.Eat(':') && sc.Digits(2, f.minute) && sc.Eat(':') &&
        sc.Digits(2, f.second))) {
    return std::nullopt;
  }
  // A '.' must be followed by at least one digit.
  if (sc.Eat('.') && !sc.Fraction(f.nanos)) return std::nullopt;
  if (sc.Eat('Z') || sc.Eat('z')) {
    f.offset = 0;
  } else {
    const char sign = sc.Peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    ++sc.i;
    unsigned oh = 0, om = 0;
    if (!(sc.Digits(2, oh) && sc.Eat(':') && sc.Digits(2, om))) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    f.offset = static_cast<std::int32_t>(oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  // Ranges are checked only after all syntax has matched; any trailing character fails the parse.
  if (!sc.AtEnd() || !Valid(f)) return std::nullopt;
  return ToTime(f);
}

std::optional<Time> ParseStored(std::string_view text) {
  Scanner sc{text};
  Fields f;
  if (!ScanDate(sc, f)) return std::nullopt;
  // A bare date such as "2024-05-01" is accepted as midnight UTC.
  if (!sc.AtEnd()) {
    if (!sc.Eat(' ') && !sc.Eat('T')) return std::nullopt;
    if (!(sc.Digits(2, f.hour) && sc.Eat(':') && sc.Digits(2, f.minute))) return std::nullopt;
    // Seconds are optional here, and a fraction is read only after seconds.
    if (sc.Eat(':')) {
      if (!sc.Digits(2, f.second)) return std::nullopt;
      if (sc.Eat('.') && !sc.Fraction(f.nanos)) return std::nullopt;
    }
    if (sc.Eat('Z')) {
      f.offset = 0;
    } else if (sc.Peek() == '+' || sc.Peek() == '-') {
      const bool neg = sc.Peek() == '-';
      ++sc.i;
      unsigned oh = 0, om = 0;
      if (!sc.Digits(2, oh)) return std::nullopt;
      if (sc.Eat(':')) {
        if (!sc.Digits(2, om)) return std::nullopt;
      } else if (!sc.AtEnd() && !sc.Digits(2, om)) {
        return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      f.offset = static_cast<std::int32_t>(oh * 3600 + om * 60) * (neg ? -1 : 1);
    }
  }
  if (!sc.AtEnd() || !Valid(f)) return std::nullopt;
  return ToTime(f);
}

}  // namespace json
