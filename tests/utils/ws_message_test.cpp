#include "utils/ws_message.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

namespace {

// Builds a message field by field; strings and data are moved in, so a RawJSON buffer passes into
// the message without a copy.
utils::WSMessage Msg(std::string id, std::uint64_t status, std::string auth, std::string user, utils::WSData data) {
  utils::WSMessage m;
  m.ID = std::move(id);
  m.Status = status;
  m.Auth = std::move(auth);
  m.User = std::move(user);
  m.Data = std::move(data);
  return m;
}

TEST(WSMessageEncode, KeysInOrderAndEmptyOnesLeftOut) {
  const struct {
    utils::WSMessage msg;
    std::string want;
  } cases[] = {
      {Msg("", 0, "", "", {}), R"({"msg_id":"","status":0,"json_data":null})"},
      {Msg("m1", 200, "", "", utils::RawJSON{R"({"data":{"a":1}})"}),
       R"({"msg_id":"m1","status":200,"json_data":{"data":{"a":1}}})"},
      {Msg("m2", 401, "tok", "u-1", boost::json::parse(R"({"errors":[{"message":"Invalid user"}]})")),
       R"({"msg_id":"m2","status":401,"auth":"tok","user":"u-1","json_data":{"errors":[{"message":"Invalid user"}]}})"},
      {Msg("i_0", 200, "", "u", boost::json::parse(R"({"b":1,"a":"<"})")),
       R"({"msg_id":"i_0","status":200,"user":"u","json_data":{"a":"\u003c","b":1}})"},
      {Msg("<&>", 500, "", "", utils::RawJSON{""}), R"({"msg_id":"\u003c\u0026\u003e","status":500,"json_data":null})"},
      {Msg("x", 18446744073709551615ULL, "a", "", boost::json::value("query{}")),
       R"({"msg_id":"x","status":18446744073709551615,"auth":"a","json_data":"query{}"})"},
  };
  // Each case is checked twice: Encode on the const message, then Take on a copy, because Take
  // consumes its message.
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.Encode(), c.want);
    // Taking the message gives the same text.
    utils::WSMessage copy = c.msg;
    EXPECT_EQ(std::move(copy).Take(), c.want);
  }
}

// Take(1) asks for one spare byte past the frame, which is room for a line end.
TEST(WSMessageEncode, TakingAnEncodedResultKeepsItsBuffer) {
  // A large GraphQL result becomes the frame in its own memory, with room for a line end.
  std::string result = R"({"data":{"list":[)" + std::string(1 << 20, '1') + "]}}";
  const std::string want = R"({"msg_id":"q","status":200,"json_data":)" + result + "}";
  // The reserve comes before the buffer address is recorded, since reserving may move the string.
  result.reserve(result.size() + 64);
  const char* buffer = result.data();
  std::string frame = Msg("q", 200, "", "", utils::RawJSON{std::move(result)}).Take(1);
  EXPECT_EQ(frame, want);
  // Equal addresses show the frame was built inside the moved-in result rather than copied out of
  // it.
  EXPECT_EQ(frame.data(), buffer);
  EXPECT_GE(frame.capacity(), frame.size() + 1);
}

// WriteJSON appends to the caller's writer, so the writer puts the comma between the two frames in
// the array.
TEST(WSMessageEncode, WritesInsideALargerDocument) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  Msg("a", 1, "", "", {}).WriteJSON(w);
  Msg("b", 2, "", "", {}).WriteJSON(w);
  w.EndArray();
  EXPECT_EQ(out, R"([{"msg_id":"a","status":1,"json_data":null},{"msg_id":"b","status":2,"json_data":null}])");
}

// The defaults are what decoding leaves behind when a key is absent or null; data_text empty means
// Data must be null.
struct DecodeCase {
  std::string text;
  bool ok;
  std::string id;
  std::uint64_t status = 0;
  std::string auth = "";
  std::string user = "";
  std::optional<std::string> data_text = std::nullopt;  // when json_data is a string
};

TEST(DecodeWSMessage, Table) {
  const DecodeCase cases[] = {
      {R"({"msg_id":"1","status":200,"auth":"t","user":"u","json_data":"query { a }"})", true, "1", 200, "t", "u",
       "query { a }"},
      {R"({"json_data":"q","msg_id":"2","extra":{"x":[1]},"status":0})", true, "2", 0, "", "", "q"},
      {R"({"msg_id":null,"status":null,"auth":null,"user":null,"json_data":null})", true, ""},
      {R"({})", true, ""},
      {R"( {"msg_id":"sp"} )", true, "sp"},
      {R"({"msg_id":"big","status":18446744073709551615})", true, "big", 18446744073709551615ULL},
      {R"({"msg_id":"first","msg_id":"last"})", true, "last"},  // a repeated key: the last one counts
      // status must be a whole number from 0 up, written without fraction or exponent
      {R"({"msg_id":"neg","status":-1})", false, "neg"},
      {R"({"msg_id":"frac","status":2.5})", false, "frac"},
      {R"({"msg_id":"dot0","status":2.0})", false, "dot0"},
      {R"({"msg_id":"exp","status":1e2})", false, "exp"},
      {R"({"msg_id":"txt","status":"200"})", false, "txt"},
      {R"({"msg_id":"bool","status":true})", false, "bool"},
      {R"({"msg_id":"over","status":18446744073709551616})", false, "over"},
      // a wrong type does not keep the other keys from being read
      {R"({"status":"x","msg_id":"late","auth":"t","json_data":"q"})", false, "late", 0, "t", "", "q"},
      {R"({"msg_id":"au","auth":5,"user":"u","status":3})", false, "au", 3, "", "u"},
      {R"({"msg_id":"us","user":["u"]})", false, "us"},
      {R"({"msg_id":7,"status":200})", false, "", 200},
      {R"({"msg_id":{"id":"x"}})", false, ""},
      // not a frame at all
      {"not json", false, ""},
      {"", false, ""},
      {R"({"msg_id":"cut")", false, ""},
      {R"({"msg_id":"a"} trailing)", false, ""},
      {R"(["msg_id","a"])", false, ""},
      {"null", false, ""},
      {R"("text")", false, ""},
  };
  for (const auto& c : cases) {
    const auto d = utils::DecodeWSMessage(c.text);
    EXPECT_EQ(d.ok, c.ok) << c.text;
    // The error text is non-empty exactly when decoding failed.
    EXPECT_EQ(d.error.empty(), c.ok) << c.text << " error: " << d.error;
    EXPECT_EQ(d.msg.ID, c.id) << c.text;
    EXPECT_EQ(d.msg.Status, c.status) << c.text;
    EXPECT_EQ(d.msg.Auth, c.auth) << c.text;
    EXPECT_EQ(d.msg.User, c.user) << c.text;
    // When json_data was a JSON string, Text gives it back; when it was absent or null, Data is
    // null.
    if (c.data_text) {
      EXPECT_EQ(d.msg.Data.Text(), c.data_text) << c.text;
    } else {
      EXPECT_TRUE(d.msg.Data.IsNull()) << c.text;
    }
  }
}

TEST(DecodeWSMessage, DataKeepsAnyValueAndInvalidUtf8) {
  auto d = utils::DecodeWSMessage(R"({"msg_id":"o","json_data":{"query":"{ a }","n":[1,2.5]}})");
  ASSERT_TRUE(d.ok) << d.error;
  ASSERT_NE(d.msg.Data.Parsed(), nullptr);
  EXPECT_EQ(d.msg.Data.Text(), std::nullopt);
  EXPECT_EQ(d.msg.Data.Parsed()->at("n").at(1).as_double(), 2.5);

  // The session loop replaces invalid bytes of the request text itself, so they must survive.
  d = utils::DecodeWSMessage("{\"msg_id\":\"u\",\"json_data\":\"query { a\xff }\"}");
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.msg.Data.Text(), std::optional<std::string_view>("query { a\xff }"));
}

// The id holds a quote and the data holds <, so both must be escaped on the way out and restored
// on the way in.
TEST(DecodeWSMessage, RoundTripsAnEncodedFrame) {
  const auto m = Msg("r\"1", 403, "tok", "0b5c", boost::json::value("mutation { x(a: \"<b>\") }"));
  const auto d = utils::DecodeWSMessage(m.Encode());
  ASSERT_TRUE(d.ok) << d.error;
  // Re-encoding the decoded message must give the same text, which also shows auth, user and
  // status came back unchanged.
  EXPECT_EQ(d.msg.Encode(), m.Encode());
}

}  // namespace
