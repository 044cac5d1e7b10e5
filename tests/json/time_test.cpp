/*
 * Tests the json time helpers on Time values built from Unix seconds, nanoseconds and an offset in
 * seconds east of UTC. A table checks FormatRFC3339 and FormatSQLite output, and that ParseRFC3339
 * and ParseStored read each form back to the same instant and offset. Two more tables show
 * ParseRFC3339 rejecting anything outside a strict form, while ParseStored also accepts shorter
 * and looser stored forms. A final test points the process time zone at a fixed offset and checks
 * that Time::Now reports it.
 */
#include "json/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/time.hpp"

namespace {

// Short wrapper so table rows read as (seconds, nanos, offset).
json::Time At(std::int64_t unix_seconds, std::int32_t nanos, std::int32_t offset) {
  return testdb::MakeTime(unix_seconds, nanos, offset);
}

struct FormatCase {
  json::Time t;
  std::string rfc3339;
  std::string sqlite;
};

TEST(TimeFormat, Table) {
  const FormatCase cases[] = {
      {json::Time{}, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
      {At(0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01 00:00:00+00:00"},
      {At(1714551630, 500000000, 7200), "2024-05-01T10:20:30.5+02:00",
       "2024-05-01 10:20:30.5+02:00"},
      {At(1714551630, 1, -16200), "2024-05-01T03:50:30.000000001-04:30",
       "2024-05-01 03:50:30.000000001-04:30"},
      {At(1714551630, 123456780, 0), "2024-05-01T08:20:30.12345678Z",
       "2024-05-01 08:20:30.12345678+00:00"},
      {At(-1, 999999999, 0), "1969-12-31T23:59:59.999999999Z", "1969-12-31 23:59:59.999999999+00:00"},
      {At(951782400, 0, 3600), "2000-02-29T01:00:00+01:00", "2000-02-29 01:00:00+01:00"},
      {At(253402300799, 0, 0), "9999-12-31T23:59:59Z", "9999-12-31 23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(json::FormatSQLite(c.t), c.sqlite);
    // Both forms read back to the same instant and offset.
    const auto a = json::ParseRFC3339(c.rfc3339);
    ASSERT_TRUE(a.has_value()) << c.rfc3339;
    // The offset is checked on its own as well, so a parse that kept the instant but lost the
    // offset still fails.
    EXPECT_EQ(*a, c.t);
    EXPECT_EQ(a->offset_seconds, c.t.offset_seconds);
    const auto b = json::ParseStored(c.sqlite);
    ASSERT_TRUE(b.has_value()) << c.sqlite;
    EXPECT_EQ(*b, c.t);
    EXPECT_EQ(b->offset_seconds, c.t.offset_seconds);
  }
  EXPECT_TRUE(json::Time{}.IsZero());
  EXPECT_TRUE(json::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

struct ParseCase {
  std::string text;
  std::optional<std::int64_t> unix_seconds;  // nullopt: must be rejected
  // Rows that leave these out expect whole seconds at UTC.
  std::int32_t nanos = 0;
  std::int32_t offset = 0;
};

// Worked rows: "+23:59" is offset 23*3600 + 59*60 = 86340, taken off the wall clock to get Unix
// seconds. A ten-digit fraction keeps its first nine digits, 123456789, with no rounding.
// Rejections cover hour 24, second 60, impossible dates, missing or unpadded fields, an empty
// fraction, offsets without a colon or out of range, and any surrounding space.
TEST(ParseRFC3339, Strictness) {
  const ParseCase cases[] = {
      {"2024-05-01T10:20:30Z", 1714558830},
      {"2024-05-01t10:20:30z", 1714558830},
      {"2024-05-01T10:20:30.25+02:00", 1714551630, 250000000, 7200},
      {"2024-05-01T10:20:30.1234567891-00:30", 1714560630, 123456789, -1800},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-12-31T23:59:59+23:59", 1704067199 - 86340, 0, 86340},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-05-01T10:60:00Z", std::nullopt},
      {"2024-05-01T10:20:60Z", std::nullopt},
      {"2024-05-01T10:20:30", std::nullopt},
      {"2024-05-01 10:20:30Z", std::nullopt},
      {"2024-5-01T10:20:30Z", std::nullopt},
      {"2024-05-01T1:20:30Z", std::nullopt},
      {"2024-05-01T10:20:30.Z", std::nullopt},
      {"2024-05-01T10:20:30,5Z", std::nullopt},
      {"2024-05-01T10:20:30.5xZ", std::nullopt},
      {"2024-05-01T10:20:30+0200", std::nullopt},
      {"2024-05-01T10:20:30+2:00", std::nullopt},
      {"2024-05-01T10:20:30+24:00", std::nullopt},
      {"2024-05-01T10:20:30+02:60", std::nullopt},
      {"2024-05-01T10:20:30Z ", std::nullopt},
      {" 2024-05-01T10:20:30Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = json::ParseRFC3339(c.text);
    if (!c.unix_seconds) {
      EXPECT_FALSE(t.has_value()) << "accepted: " << c.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << "rejected: " << c.text;
    EXPECT_EQ(t->unix_seconds, *c.unix_seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
  }
}

// Unlike ParseRFC3339, this parser accepts a space or "T" between date and time, offsets such as
// "+0200" and "-02", a missing offset (read as UTC, the same seconds as "Z"), missing seconds, and
// a bare date (midnight UTC). An empty fraction, a space before the offset and a three-digit
// offset are still refused.
TEST(ParseStored, LenientForms) {
  const ParseCase cases[] = {
      {"2024-05-01 10:20:30.5+02:00", 1714551630, 500000000, 7200},
      {"2024-05-01T10:20:30.5+02:00", 1714551630, 500000000, 7200},
      {"2024-05-01 10:20:30+0200", 1714551630, 0, 7200},
      {"2024-05-01 10:20:30-02", 1714566030, 0, -7200},
      {"2024-05-01 10:20:30Z", 1714558830},
      {"2024-05-01 10:20:30", 1714558830},
      {"2024-05-01T10:20:30.123", 1714558830, 123000000},
      {"2024-05-01 10:20", 1714558800},
      {"2024-05-01", 1714521600},
      {"2024-05-01 10:20:30.+02:00", std::nullopt},
      {"2024-05-01 10:20:30 +02:00", std::nullopt},
      {"2024-05-01X10:20:30", std::nullopt},
      {"2024-02-30 00:00:00", std::nullopt},
      {"2024-05-01 25:00:00", std::nullopt},
      {"2024-05-01 10:20:30+02:0", std::nullopt},
      {"not a time", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = json::ParseStored(c.text);
    if (!c.unix_seconds) {
      EXPECT_FALSE(t.has_value()) << "accepted: " << c.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << "rejected: " << c.text;
    EXPECT_EQ(t->unix_seconds, *c.unix_seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
  }
}

TEST(TimeNow, UsesTheLocalZoneOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // tzset below makes the C library read the changed TZ before Now runs.
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30 all year, no daylight saving
  tzset();
  const json::Time t = json::Time::Now();
  // TZ is restored before any check, because GTEST_SKIP returns from the test and would otherwise
  // leave the process in the changed zone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  std::tm tm{};
  const time_t secs = t.unix_seconds;
  gmtime_r(&secs, &tm);
  if (t.offset_seconds == 0) GTEST_SKIP() << "no zone database on this machine";
  // 19800 seconds is 5 * 3600 + 30 * 60.
  EXPECT_EQ(t.offset_seconds, 19800);
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1000000000);
  EXPECT_GT(t.unix_seconds, 1700000000);
  // The last six characters of the formatted text are the offset, so the formatter must use the
  // stored offset rather than writing "Z".
  EXPECT_EQ(json::FormatRFC3339(t).substr(json::FormatRFC3339(t).size() - 6), "+05:30");
}

}  // namespace
