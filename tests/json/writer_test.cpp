/*
 * Tests the JSON output helpers. AppendEscaped is checked by a table, by a round trip through
 * boost::json::parse, and by comparison on random text with a simple byte-by-byte reference. The
 * same escaping is expected from Writer keys and strings and from Serialize. AppendDouble's number
 * format is checked by a table. Writer tests cover comma placement across nested containers,
 * appending to a caller's buffer, and UUID text. Serialize tests show object keys sorted by raw
 * bytes at every depth unless the caller turns sorting off.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/uuid.hpp>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <limits>
#include <string>

namespace {

// AppendEscaped appends a quoted string, so starting from empty returns just that quoted form.
std::string Escaped(std::string_view s) {
  std::string out;
  json::AppendEscaped(out, s);
  return out;
}

struct EscapeCase {
  std::string in;
  std::string want;
};

TEST(AppendEscaped, Table) {
  const EscapeCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},                                      // DEL and slash stay
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},          // line/paragraph separators
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},                        // U+2027 is fine
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},                                  // stray byte
      {"\xc3", R"("\ufffd")"},                                      // truncated at the end
      {"\xc3(", R"("\ufffd(")"},                                    // bad continuation
      {"\xe2\x82", R"("\ufffd\ufffd")"},                            // each byte of a cut sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},        // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},                // U+10FFFF
      {"\x80<", R"("\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escaped(c.in), c.want) << "input: " << c.in;
  }
}

// Text already in the buffer must be kept, with the quoted string added after it.
TEST(AppendEscaped, AppendsToExistingText) {
  std::string out = "x:";
  json::AppendEscaped(out, "a<");
  EXPECT_EQ(out, R"(x:"a\u003c")");
}

TEST(AppendEscaped, LongMixedTextRoundTrips) {
  // Escapes at every position of a long run must still parse back to the same text.
  std::string s;
  // 2000 rounds of 8 ASCII letters, one special character cycling through 7 choices by i % 7, and
  // a two-byte sequence. Escapes therefore fall at many offsets within long runs.
  for (int i = 0; i < 2000; ++i) {
    s += "abcdefgh";
    s += static_cast<char>("<>&\"\\\n\x01"[i % 7]);
    s += "\xc3\xa9";
  }
  const auto parsed = boost::json::parse(Escaped(s));
  // The input is valid UTF-8, so parsing the escaped form must give back exactly the original
  // bytes.
  EXPECT_EQ(std::string(parsed.as_string()), s);
}

// A plain byte-at-a-time version of the escaping rules, to check the fast paths against.
std::string ReferenceEscape(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = p[i];
    // True only when byte i + k exists and has the 10xxxxxx form of a continuation byte.
    auto cont = [&](std::size_t k) { return i + k < s.size() && (p[i + k] & 0xC0) == 0x80; };
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      len = 2;
      cp = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      cp = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      // Three-byte values below 0x800 are overlong, and 0xD800 to 0xDFFF are surrogates; both are
      // treated as invalid.
      len = (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      cp = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
      // A 0xF4 lead can still decode above 0x10FFFF, so the range is checked after decoding.
      len = (cp >= 0x10000 && cp <= 0x10FFFF) ? 4 : 0;
    }
    // Skipping just one byte means each following byte is tried as a new lead. Worked: for
    // "\xe2\x82", 0xE2 fails because the third byte is missing, then 0x82 is not a lead, giving
    // two replacements.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    char buf[16];
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      // Any other valid sequence is copied as its original bytes.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

TEST(AppendEscaped, MatchesReferenceOnRandomText) {
  // Pieces chosen to hit every path: long ASCII runs, escapes, valid and broken sequences,
  // placed across the internal chunk and word boundaries by the random lengths.
  const std::string pieces[] = {"a", "abcdefghijklmnopqrstuvwxyz012345", "<", "&", "\"", "\\", "\n", "\x01",
                                "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xff", "\xc3",
                                "\xe2\x82", "\xed\xa0\x80", "\x7f", " "};
  // A fixed seed makes each failing round reproducible by its number.
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    std::string s;
    // Texts run from 0 to 1999 bytes, and pieces are appended until the target is reached, so the
    // last piece may overshoot it.
    const std::size_t target = rng() % 2000;
    while (s.size() < target) s += pieces[rng() % std::size(pieces)];
    const std::string want = ReferenceEscape(s);
    // The "x" prefix also checks that existing text is kept on this path.
    std::string out = "x";
    json::AppendEscaped(out, s);
    ASSERT_EQ(out, "x" + want) << "round " << round;
    json::Writer w;  // short strings take the stack buffer path, long ones the in-place path
    w.BeginObject();
    w.Key(s);
    w.String(s);
    w.EndObject();
    ASSERT_EQ(w.Take(), "{" + want + ":" + want + "}") << "round " << round;
    // Serialize of a string value must escape exactly like AppendEscaped.
    ASSERT_EQ(json::Serialize(boost::json::value(s)), want);
  }
}

struct DoubleCase {
  double in;
  std::string want;
};

// Whole numbers print without ".0", and negative zero keeps its sign. Plain notation holds from
// 1e-6 up to 1e20; 1e-7 and 1e21 switch to exponents, with "+" on positive ones. Digits are the
// shortest that read back to the same double, hence 0.30000000000000004. NaN and both infinities
// become null, since JSON has no literal for them.
TEST(AppendDouble, Table) {
  const DoubleCase cases[] = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {123456789, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want) << "value " << c.in;
  }
}

// The Writer puts commas between values and after each key's value, also right after an empty {}
// or []. Raw text is inserted unchanged, a Time becomes an RFC 3339 string, and keys are escaped
// like strings.
TEST(Writer, NestedContainersPlaceCommas) {
  json::Writer w;
  w.BeginObject();
  w.Key("a");
  w.Int(-1);
  w.Key("b");
  w.BeginArray();
  w.Uint(18446744073709551615ULL);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Double(0.5);
  w.EndArray();
  w.Key("c<");
  w.String("x");
  w.Key("d");
  w.Raw(R"({"z":1})");
  w.Key("e");
  w.Time(json::Time{});
  w.EndObject();
  EXPECT_EQ(w.Take(),
            R"({"a":-1,"b":[18446744073709551615,true,null,{},[],0.5],"c\u003c":"x","d":{"z":1},)"
            R"("e":"0001-01-01T00:00:00Z"})");
}

TEST(Writer, AppendsToExternalBuffer) {
  std::string body = "prefix ";
  // The Writer built on an outside string appends after "prefix " without needing Take.
  json::Writer w(body);
  w.BeginArray();
  w.Int(1);
  w.Int(2);
  w.EndArray();
  EXPECT_EQ(body, "prefix [1,2]");
}

TEST(Writer, Uuid) {
  // Zero-initialized before the bytes are copied in; the second uuid{} is the all-zero value.
  boost::uuids::uuid u{};
  const unsigned char bytes[16] = {0x12, 0x3E, 0x45, 0x67, 0xE8, 0x9B, 0x12, 0xD3,
                                   0xA4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0xFF};
  std::copy(bytes, bytes + 16, u.begin());
  json::Writer w;
  w.BeginArray();
  w.Uuid(u);
  w.Uuid(boost::uuids::uuid{});
  w.EndArray();
  // Lowercase hex in 8-4-4-4-12 groups; UuidText gives the same text without quotes.
  EXPECT_EQ(w.Take(),
            R"(["123e4567-e89b-12d3-a456-4266141740ff","00000000-0000-0000-0000-000000000000"])");
  EXPECT_EQ(json::UuidText(u), "123e4567-e89b-12d3-a456-4266141740ff");
}

TEST(Serialize, SortsKeysByBytesAtEveryDepth) {
  const auto v = boost::json::parse(
      R"({"status":false,"message":"m","project":{"b":1,"B":2,"a":[{"y":1,"x":2}]},"\u00e9":0,"Z":0})");
  EXPECT_EQ(json::Serialize(v),
            "{\"Z\":0,\"message\":\"m\",\"project\":{\"B\":2,\"a\":[{\"x\":2,\"y\":1}],\"b\":1},"
            "\"status\":false,\"\xc3\xa9\":0}");
}

TEST(Serialize, KeepsStoredOrderWhenAsked) {
  const auto v = boost::json::parse(R"({"b":1,"a":{"d":1,"c":2}})");
  // Passing false turns sorting off, so keys keep the order the object stores them in, at every
  // depth.
  EXPECT_EQ(json::Serialize(v, false), R"({"b":1,"a":{"d":1,"c":2}})");
}

TEST(Serialize, LargeObjectSorts) {
  boost::json::object o;
  // Keys "199" down to "100" are inserted in descending order. All have three digits, so byte
  // order matches numeric order and the output starts with "100":0.
  for (int i = 99; i >= 0; --i) o[std::to_string(i + 100)] = i;
  const std::string s = json::Serialize(o);
  EXPECT_EQ(s.substr(0, 16), R"({"100":0,"101":1)");
  EXPECT_EQ(s.substr(s.size() - 9), R"("199":99})");
}

TEST(Serialize, ScalarsAndEscapes) {
  // 1.0 prints as 1, the unsigned 7 prints plainly, the string is escaped as in AppendEscaped, and
  // 1e-7 takes exponent form.
  boost::json::value v = boost::json::array{nullptr, 1.0, -5, 7u, "<&>", 1e-7};
  EXPECT_EQ(json::Serialize(v), R"([null,1,-5,7,"\u003c\u0026\u003e",1e-7])");
}

}  // namespace
