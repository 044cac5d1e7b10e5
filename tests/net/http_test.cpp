#include "net/http.hpp"

#include <gtest/gtest.h>

namespace {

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

TEST(Request, PathVar) {
  net::Request r;
  r.path_vars["id"] = "42";
  EXPECT_EQ(r.PathVar("id"), "42");
  EXPECT_EQ(r.PathVar("missing"), "");
}

}  // namespace
