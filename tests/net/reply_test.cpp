/*
 * Checks how the reply helpers turn values into JSON response bodies, using only a bare Response
 * with no server. Message builds a two-key object. Respond writes any object with sorted keys and
 * a trailing newline, and keeps a status and headers set before it. RespondError sets the status
 * and writes only the message. RespondAnything accepts null-like inputs, records with a WriteJSON
 * method, pointers, optionals, lists and text that is already encoded.
 */
#include "net/reply.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// A type that writes itself: the record cases below show its fields come out as name then id, not
// sorted like map keys.
struct Record {
  std::string name;
  std::int64_t id = 0;
  void WriteJSON(json::Writer& w) const {
    // Record fields keep their declared order, unlike maps.
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("id");
    w.Int(id);
    w.EndObject();
  }
};

TEST(Respond, MessageMapWithStatus200) {
  net::Response res;
  utils::Respond(res, utils::Message(false, "Missing auth token"));
  EXPECT_EQ(res.status, 200);
  // Respond fills the body but leaves status_written false.
  EXPECT_FALSE(res.status_written);
  EXPECT_EQ(res.headers.Values("Content-Type"), std::vector<std::string>{"application/json"});
  // Keys come out sorted, so message comes before status, and the body ends with a newline.
  EXPECT_EQ(res.body, "{\"message\":\"Missing auth token\",\"status\":false}\n");
}

TEST(Respond, ExtraKeysSortAndEarlierStatusAndHeadersStay) {
  net::Response res;
  // The status and a lowercase content-type are set first. Lookup ignores case, and Respond adds
  // its own Content-Type after the existing one instead of replacing it.
  res.WriteHeader(201);
  res.headers.Add("content-type", "text/plain");
  auto m = utils::Message(true, "<ok & done>");
  m["ticket"] = "abc";
  m["project"] = boost::json::object{{"shared_count", 0}, {"name", "p"}};
  utils::Respond(res, m);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.Values("Content-Type"), (std::vector<std::string>{"text/plain", "application/json"}));
  EXPECT_EQ(res.body,
            "{\"message\":\"\\u003cok \\u0026 done\\u003e\",\"project\":{\"name\":\"p\",\"shared_count\":0},"
            "\"status\":true,\"ticket\":\"abc\"}\n");
}

TEST(Message, HasExactlyStatusAndMessage) {
  const auto m = utils::Message(true, "x");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("status"), true);
  EXPECT_EQ(m.at("message"), "x");
}

TEST(RespondError, SetsStatusAndWritesOnlyMessage) {
  net::Response res;
  // The embedded quotes come back as \" and no status key is written.
  utils::RespondError(res, 403, "Forbidden \"x\"");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"message\":\"Forbidden \\\"x\\\"\"}\n");
}

TEST(RespondAnything, Bodies) {
  const Record rec{"a<b", 7};
  const Record* no_record = nullptr;
  const std::optional<Record> some_record = rec;
  const struct {
    const char* what;
    std::function<void(net::Response&)> call;
    std::string body;
  } cases[] = {
      {"nullptr", [](net::Response& r) { utils::RespondAnything(r, nullptr); }, "null\n"},
      {"null value", [](net::Response& r) { utils::RespondAnything(r, boost::json::value()); }, "null\n"},
      {"empty optional",
       [](net::Response& r) { utils::RespondAnything(r, std::optional<boost::json::value>()); }, "null\n"},
      {"null record pointer", [&](net::Response& r) { utils::RespondAnything(r, no_record); }, "null\n"},
      {"record", [&](net::Response& r) { utils::RespondAnything(r, rec); }, "{\"name\":\"a\\u003cb\",\"id\":7}\n"},
      {"record pointer", [&](net::Response& r) { utils::RespondAnything(r, &rec); },
       "{\"name\":\"a\\u003cb\",\"id\":7}\n"},
      {"optional record", [&](net::Response& r) { utils::RespondAnything(r, some_record); },
       "{\"name\":\"a\\u003cb\",\"id\":7}\n"},
      {"nested value",
       [](net::Response& r) {
         // The expected text shows how parsed input is normalised: the inner object's keys are
         // re-sorted, 1.0 prints as 1, 1e21 as 1e+21, and U+2028 is written back as an escape.
         utils::RespondAnything(r, boost::json::parse(R"({"z":[{"b":1.0,"a":1e21}],"a":"\u2028"})"));
       },
       "{\"a\":\"\\u2028\",\"z\":[{\"a\":1e+21,\"b\":1}]}\n"},
      {"record list", [&](net::Response& r) { utils::RespondAnything(r, std::vector<Record>{rec, {"", 0}}); },
       "[{\"name\":\"a\\u003cb\",\"id\":7},{\"name\":\"\",\"id\":0}]\n"},
      {"empty record list", [](net::Response& r) { utils::RespondAnything(r, std::vector<Record>{}); }, "[]\n"},
      {"array", [](net::Response& r) { utils::RespondAnything(r, boost::json::array{1, "x"}); }, "[1,\"x\"]\n"},
      {"encoded text", [](net::Response& r) { utils::RespondAnything(r, utils::RawJSON{R"({"data":{}})"}); },
       "{\"data\":{}}\n"},
  };
  // Every case, null ones included, must leave status 200 unwritten and Content-Type set to
  // application/json.
  for (const auto& c : cases) {
    net::Response res;
    c.call(res);
    EXPECT_EQ(res.body, c.body) << c.what;
    EXPECT_EQ(res.status, 200) << c.what;
    EXPECT_FALSE(res.status_written) << c.what;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << c.what;
  }
}

}  // namespace
