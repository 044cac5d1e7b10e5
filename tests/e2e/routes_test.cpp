// The local route table over HTTP: CORS, 404, 405, path cleaning and the conversion endpoints.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "client.hpp"
#include "controllers/convert.hpp"
#include "controllers/local.hpp"
#include "fixture.hpp"
#include "seed.hpp"
#include "service.hpp"
#include "support/result.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;

class RoutesTest : public SeededService<RoutesTest> {
 protected:

  // Content-Type is set only when a body is sent, so empty-body cases reach the import with no
  // content type.
  net::HttpReply Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    net::HttpClient http("127.0.0.1", service_->Port());
    net::HttpReply reply;
    net::Headers h;
    if (!body.empty()) h.Add("Content-Type", "application/json");
    EXPECT_OK(http.Do(method, target, h, body, reply));
    return reply;
  }
  // A reply map {"message", "status"} with HTTP status 200.
  void ExpectMessage(const net::HttpReply& r, bool status, const std::string& message) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    // boost::json serializes object members in insertion order, so the expected text has "message"
    // before "status", followed by a newline.
    EXPECT_EQ(r.body, bj::serialize(bj::object{{"message", message}, {"status", status}}) + "\n");
  }
  // Percent-encodes every byte except ASCII letters, digits and "/", ".", "-", "_". For example,
  // "fresh file.tvn" becomes "fresh%20file.tvn". Casting to unsigned char keeps std::isalnum away
  // from negative values.
  static std::string Q(const std::string& path) {
    std::string out;
    for (unsigned char ch : path) {
      if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '-' || ch == '_') {
        out.push_back(static_cast<char>(ch));
      } else {
        // Exactly four bytes: "%", two hex digits and the terminator.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        out += buf;
      }
    }
    return out;
  }

};

TEST_F(RoutesTest, CorsNotFoundMethodNotAllowedAndRedirects) {
  // The preflight on "/" has an empty body and the fixed lists of methods and headers.
  net::HttpReply opt = Do("OPTIONS", "/");
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.body, "");
  EXPECT_EQ(opt.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(opt.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(opt.headers.Get("Access-Control-Allow-Headers"), "X-PINGOTHER, Content-Type, Authorization");

  net::HttpReply optJson = Do("OPTIONS", "/v1/projects/json");
  EXPECT_EQ(optJson.status, 200);
  EXPECT_EQ(optJson.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");

  // Method not allowed and unknown paths never pass the CORS layer.
  net::HttpReply report = Do("OPTIONS", "/v1/projects/report");
  // The report route serves only GET, so OPTIONS gets 405 with an empty body and no CORS header.
  EXPECT_EQ(report.status, 405);
  EXPECT_EQ(report.body, "");
  EXPECT_FALSE(report.headers.Has("Access-Control-Allow-Origin"));
  net::HttpReply del = Do("DELETE", "/v1/projects/json");
  EXPECT_EQ(del.status, 405);

  // "/v1/projects" has no route of its own.
  net::HttpReply missing = Do("GET", "/v1/projects");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_FALSE(missing.headers.Has("Access-Control-Allow-Origin"));

  // Paths with a doubled slash, "." or "x/.." are not served; they get a 301 to the cleaned path.
  for (const char* unclean : {"//v1/projects/json", "/v1/./projects/json", "/v1/x/../projects/json"}) {
    SCOPED_TRACE(unclean);
    net::HttpReply r = Do("GET", unclean);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers.Get("Location"), "/v1/projects/json");
  }

  // A plain GET on "/" is no WebSocket handshake: refused by the upgrade, with CORS.
  net::HttpReply plain = Do("GET", "/");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.headers.Get("Access-Control-Allow-Origin"), "*");

  // An export with no name fails with a message but still carries the CORS header.
  net::HttpReply ok = Do("GET", "/v1/projects/json");
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Origin"), "*");
}

// A missing query, a query without "name", and a name inside a directory that does not exist each
// give a fixed failure message, all at HTTP status 200.
TEST_F(RoutesTest, ExportsNeedANameAndAFileThatOpens) {
  for (const char* path : {"/v1/projects/json", "/v1/projects/report"}) {
    SCOPED_TRACE(path);
    ExpectMessage(Do("GET", path), false, "Unable to acquire name from url");
    ExpectMessage(Do("GET", std::string(path) + "?other=1"), false, "Unable to acquire name from url");
    ExpectMessage(Do("GET", std::string(path) + "?name=" + Q(dir_->File("no-such-dir/p.tvn"))), false,
                  "Unable to open database");
  }
}

// An export reads: a path that names no file yet is refused and no file is made there. A project
// file made empty by an import exports the empty project.
TEST_F(RoutesTest, ExportOfANewPathMakesNoFileAndAnEmptyProjectExportsEmpty) {
  // The space in the name tests that Q's "%20" is decoded back before the file is looked up.
  std::string path = dir_->File("fresh file.tvn");
  for (const char* route : {"/v1/projects/json", "/v1/projects/report"}) {
    ExpectMessage(Do("GET", std::string(route) + "?name=" + Q(path)), false, "Unable to open database");
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // Importing an empty project object creates the file. Its export then lists every table as an
  // empty array in a fixed key order, followed by a newline.
  ExpectMessage(Do("POST", "/v1/projects/json", bj::serialize(bj::object{{"name", path}, {"project_json", bj::object{}}})),
                true, "Project json persisted successfully.");
  net::HttpReply r = Do("GET", "/v1/projects/json?name=" + Q(path));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"highlights":[],"group_brenks":[],"groups":[],"memos":[],"preferences":[],"question_answers":[],)"
            R"("questions":[],"brenk_shortcut_keys":[],"brenks":[],"sources":[],"source_metadatas":[],)"
            R"("source_metadata_keys":[],"source_metadata_values":[],"chat_messages":[]})"
            "\n");

  // The second name parameter points to a file that does not exist, so the success shows that the
  // first value is the one used.
  net::HttpReply report = Do("GET", "/v1/projects/report?name=" + Q(path) + "&name=ignored");
  EXPECT_EQ(report.status, 200);
  bj::value doc = bj::parse(report.body);
  EXPECT_TRUE(doc.at("project").is_object());
  EXPECT_TRUE(doc.as_object().contains("brenks_with_highlights"));
}

// None of the bad bodies creates the file. The last call shows that a good body whose directory is
// missing fails only when the database is opened.
TEST_F(RoutesTest, ImportRefusesBadBodiesBeforeTouchingAFile) {
  std::string path = dir_->File("refused.tvn");
  std::string name = bj::serialize(bj::value(path));
  struct Case {
    std::string body;
    const char* message;
  };
  // A body that is not JSON, or has a null name, reports the missing name. A number or object as
  // name has its own message. A project_json that is missing or null reports it missing, and one
  // that is not an object or has records of the wrong type is a format error.
  const Case cases[] = {
      {"", "Missing name of new project."},
      {"not json", "Missing name of new project."},
      {R"({"name":null,"project_json":{}})", "Missing name of new project."},
      {R"({"name":)" + name + "}", "Missing project_json of new project."},
      {R"({"name":)" + name + R"(,"project_json":null})", "Missing project_json of new project."},
      {R"({"name":)" + name + R"(,"project_json":[]})", "Format of project_json does not fit."},
      {R"({"name":)" + name + R"(,"project_json":{"groups":[{"id":"x"}]}})", "Format of project_json does not fit."},
      {R"({"name":42,"project_json":{}})", "Name of new project must be a text."},
      {R"({"name":{"path":"x"},"project_json":{}})", "Name of new project must be a text."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    ExpectMessage(Do("POST", "/v1/projects/json", tc.body), false, tc.message);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  ExpectMessage(Do("POST", "/v1/projects/json", R"({"name":)" + bj::serialize(bj::value(dir_->File("nodir/x.tvn"))) +
                                                    R"(,"project_json":{}})"),
                false, "Unable to open database");
}

// The seeded file holds three groups (see seed.cpp). After being imported into a copy, with an
// extra key in the body that is ignored, it must export byte for byte the same.
TEST_F(RoutesTest, RoundTripThroughAProjectFile) {
  net::HttpReply exported = Do("GET", "/v1/projects/json?name=" + Q(dir_->File("seeded.tvn")));
  ASSERT_EQ(exported.status, 200);
  bj::value snapshot = bj::parse(exported.body);
  ASSERT_EQ(snapshot.at("groups").as_array().size(), 3u);

  std::string copy = dir_->File("copy.tvn");
  bj::object body{{"name", copy}, {"project_json", snapshot}, {"ignored", 1}};
  ExpectMessage(Do("POST", "/v1/projects/json", bj::serialize(body)), true, "Project json persisted successfully.");

  net::HttpReply again = Do("GET", "/v1/projects/json?name=" + Q(copy));
  EXPECT_EQ(again.body, exported.body);

  // A second import into the same file collides with the stored identifiers: nothing is stored.
  ExpectMessage(Do("POST", "/v1/projects/json", bj::serialize(body)), false, "Unable to persist json");
  // The failed second import leaves the copy exactly as the first import stored it.
  EXPECT_EQ(Do("GET", "/v1/projects/json?name=" + Q(copy)).body, exported.body);
}

// Helpers of the local front that need no running service.
TEST(LocalHelpersTest, InvalidUTF8RunsBecomeOnePlus) {
  struct Case {
    std::string in, out;
  };
  // Each maximal run of invalid bytes becomes one "+", so "\xff\xfe\xfd" gives a single "+". Valid
  // multi-byte sequences and NUL bytes pass through unchanged.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a+b"},
      {"a\xff\xfe\xfd" "b", "a+b"},
      {"\xe2\x82", "+"},                 // cut short
      {"\xc0\xaf", "+"},                 // overlong
      {"\xed\xa0\x80", "+"},             // surrogate
      {"\xf4\x90\x80\x80", "+"},         // above U+10FFFF
      {"\xff" "a\xff", "+a+"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(controllers::ReplaceInvalidUTF8(tc.in), tc.out) << tc.in;
  }
}

}  // namespace
}  // namespace e2e
