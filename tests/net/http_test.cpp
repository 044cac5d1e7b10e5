/*
 * Checks the HTTP helpers without sockets. Header lookup ignores name case and keeps repeated
 * values in order. Query lookup and percent decoding are pinned down case by case, including how
 * an absent name differs from an empty value.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Get returns the first of the repeated values, Set replaces all of them whatever their case, and
// after Remove only the single Set-Cookie entry is left in All.
TEST(Headers, CaseInsensitiveAndRepeated) {
  net::Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.Has("content-type"));
  h.Set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Remove("Content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
  EXPECT_EQ(h.All().size(), 1u);
}

// QueryParam turns '+' into a blank and decodes %XX, also in names ("tick%65t" matches). It
// returns the first match, and gives "" both for a bare name and for an absent one.
TEST(Request, QueryParam) {
  struct Case {
    const char* query;
    const char* name;
    const char* want;
  } cases[] = {
      {"ticket=abc&x=1", "ticket", "abc"},
      {"x=1&ticket=a%2Fb+c", "ticket", "a/b c"},
      {"ticket=first&ticket=second", "ticket", "first"},
      {"ticket", "ticket", ""},
      {"", "ticket", ""},
      {"ticket=%zz&ticket=ok", "ticket", "ok"},  // a broken escape drops only its pair
      {"ticket=%4", "ticket", ""},
      {"a;b=1&ticket=t", "ticket", "t"},
      {"tick%65t=v", "ticket", "v"},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.query = c.query;
    EXPECT_EQ(r.QueryParam(c.name), c.want) << c.query;
  }
}

// Absent and empty are told apart: the project conversions treat an empty name as a path.
TEST(Request, FirstQueryValue) {
  struct Case {
    const char* query;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"names=x", std::nullopt},
      {"name", ""},
      {"name=", ""},
      {"a=1&name=%2Ftmp%2Fa+b.tvn&name=2", "/tmp/a b.tvn"},
      {"name=%zz&name=ok", "ok"},
      {"name=%4", std::nullopt},
      {"n%61me=v", "v"},
      {"name=a;b", std::nullopt},
      {"name=a%3Bb", "a;b"},
      {"&&name=x&", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::FirstQueryValue(c.query, "name"), c.want) << c.query;
}

// plus_is_blank alone decides whether '+' becomes a space. A '%' without two hex digits after it
// refuses the whole input, and %00 decodes to a real NUL byte.
TEST(PercentDecode, EscapesAndBlanks) {
  struct Case {
    const char* in;
    bool plus_is_blank;
    std::optional<std::string> want;  // nullopt: refused
  } cases[] = {
      {"/a%20b+c", false, "/a b+c"},
      {"/a%20b+c", true, "/a b c"},
      {"%2f%2F", false, "//"},
      {"%00", false, std::string(1, '\0')},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"ab%4", false, std::nullopt},
      {"%g0", false, std::nullopt},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto got = net::PercentDecode(c.in, c.plus_is_blank);
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
}

TEST(Request, PathVar) {
  net::Request r;
  r.path_vars["id"] = "42";
  EXPECT_EQ(r.PathVar("id"), "42");
  EXPECT_EQ(r.PathVar("missing"), "");
}

}  // namespace
