// The live interface of local mode against the running binary: frames, project open and close,
// and every query field of the eight simple families on a seeded project file.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client.hpp"
#include "fixture.hpp"
#include "seed.hpp"
#include "service.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Fixture built on SeededService with itself as the template argument; the tests reach the running
// binary through service_ (port, process id, printed lines) and build file paths with dir_, which
// must already hold seeded.tvn with the records the expectations below rely on.
class LiveTest : public SeededService<LiveTest> {
 protected:
  // The path goes in as a serialized JSON string, so quotes and backslashes in it are escaped in a
  // form that GraphQL string literals also accept; a path like /tmp/a"b becomes "/tmp/a\"b". The
  // uuid "x" is sent with every open.
  static std::string OpenRequest(const std::string& path) {
    return "mutation { dbOpen(name: " + bj::serialize(bj::value(path)) + ", uuid: \"x\") { name uuid status access } }";
  }

};

// Every frame that cannot be decoded into a string msg_id, an integer status and a string
// json_data must get the same fixed 400 reply, with no auth or user keys, and must leave the
// connection usable.
TEST_F(LiveTest, UndecodableFramesAreAnswered400AndTheSessionGoesOn) {
  LiveClient c(service_->Port());
  struct Case {
    const char* frame;
    const char* echoed_id;
  };
  // The msg_id is echoed whenever it is a string, even if a later member is wrong; the numeric
  // msg_id 7 and frames with no object at all echo "". A status of "200" as a string, -1, and a
  // json_data that is missing, null, a number or an object are each refused.
  const Case cases[] = {
      {"not json at all", ""},
      {R"([1,2])", ""},
      {R"({"msg_id":"a","status":"200","json_data":"{ groupMaxId(next:false) }"})", "a"},
      {R"({"msg_id":"n","status":-1,"json_data":"x"})", "n"},
      {R"({"msg_id":7,"status":0,"json_data":"x"})", ""},
      {R"({"msg_id":"b","status":0})", "b"},
      {R"({"msg_id":"c","status":0,"json_data":null})", "c"},
      {R"({"msg_id":"d","status":0,"json_data":42})", "d"},
      {R"({"msg_id":"e","status":0,"json_data":{"query":"{ x }"}})", "e"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.frame);
    bj::value reply = c.SendRaw(tc.frame);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.at("msg_id"), bj::value(tc.echoed_id));
    EXPECT_EQ(reply.at("status"), bj::value(400));
    EXPECT_EQ(reply.at("json_data"), Parse(R"({"errors":[{"message":"Unable to unmarshal message"}]})"));
    EXPECT_EQ(reply.as_object().if_contains("auth"), nullptr);
    EXPECT_EQ(reply.as_object().if_contains("user"), nullptr);
  }
  // The same connection still answers a proper request.
  bj::value r = c.Ask("{ __typename }", "ok");
  EXPECT_EQ(r, Parse(R"({"data":{"__typename":"Query"}})"));
}

TEST_F(LiveTest, GraphQLFailuresComeBackAsStatus200) {
  LiveClient c(service_->Port());
  // The selection set is left unterminated, so parsing fails and data is null.
  bj::value syntax = c.Ask("{ groupQueryList { id ");
  EXPECT_TRUE(syntax.at("data").is_null());
  EXPECT_FALSE(syntax.at("errors").as_array().empty());

  // A missing non-null argument fails the whole request before any resolver runs.
  bj::value invalid = c.Ask("{ groupMaxId }");
  EXPECT_TRUE(invalid.as_object()["data"].is_null());
  EXPECT_FALSE(invalid.at("errors").as_array().empty());

  // Two anonymous operations in one document cannot be told apart, so the request is rejected with
  // errors.
  bj::value two = c.Ask("{ a: __typename } { b: __typename }");
  EXPECT_FALSE(two.at("errors").as_array().empty());
}

TEST_F(LiveTest, InvalidUTF8InTheRequestBecomesPlus) {
  LiveClient c(service_->Port());
  // The preference key "a+b" with value "plus" exists in seeded.tvn, so a correct replacement
  // finds a stored record.
  c.Data(OpenRequest(dir_->File("seeded.tvn")));
  // Each run of bytes that are no UTF-8 becomes one "+": the key "a\xff\xfe" "b" reads "a+b".
  std::string frame = "{\"msg_id\":\"u\",\"status\":0,\"json_data\":\"{ preferenceQueryById(key: \\\"a\xff\xfe" "b\\\") { key value } }\"}";
  // The frame splits the string literal after "\xfe" because "b" is a hex digit: written together,
  // C++ would read "\xfeb" as one escape.
  bj::value reply = c.SendRaw(frame);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.at("status"), bj::value(200));
  EXPECT_EQ(reply.at("json_data"), Parse(R"({"data":{"preferenceQueryById":{"key":"a+b","value":"plus"}}})"));
}

TEST_F(LiveTest, OpenCreatesANewProjectFile) {
  LiveClient c(service_->Port());
  std::string path = dir_->File("new.tvn");
  ASSERT_FALSE(std::filesystem::exists(path));
  // The uuid comes back as the all-zero form rather than the "x" that OpenRequest sends, and a
  // newly created file gives owner access.
  bj::value d = c.Data(OpenRequest(path));
  EXPECT_EQ(d, Parse(R"({"dbOpen":{"access":"owner","name":)" + bj::serialize(bj::value(path)) +
                     R"(,"status":"open","uuid":"00000000-0000-0000-0000-000000000000"}})"));
  EXPECT_TRUE(std::filesystem::exists(path));
  // A new file has empty counters: the max of chat messages reads 0, and groupMaxId with next:
  // true hands out 1.
  EXPECT_EQ(c.Data("{ groupQueryList { id } chatMessageMaxId(next: false) groupMaxId(next: true) }"),
            Parse(R"({"chatMessageMaxId":0,"groupMaxId":1,"groupQueryList":[]})"));

  // Only "name": nothing happens, the project stays open.
  EXPECT_EQ(c.Data("mutation { dbOpen(name: \"elsewhere.tvn\") { status } }"), Parse(R"({"dbOpen":null})"));
  // The refused open must not create the file either; the following query then shows that
  // groupMaxId still reads 1 from the first project.
  EXPECT_FALSE(std::filesystem::exists(dir_->File("elsewhere.tvn")));
  EXPECT_EQ(c.Data("{ groupMaxId(next: false) }"), Parse(R"({"groupMaxId":1})"));

  // A file that cannot be opened: the open's error on the field.
  bj::value bad = c.Ask(OpenRequest(dir_->File("missing-dir/x.tvn")));
  // The failure is reported on the field itself: dbOpen is null with exactly one error, not a
  // failed request.
  EXPECT_TRUE(bad.at("data").at("dbOpen").is_null());
  EXPECT_EQ(bad.at("errors").as_array().size(), 1u);
}

TEST_F(LiveTest, FieldsBeforeOpenAndAfterClose) {
  LiveClient c(service_->Port());
  const char* q = "{ chatMessageMaxId(next: false) groupMaxId(next: false) groupQueryList { id } groupQueryById { id } }";
  // The same query and checks run in both states; each error must carry message, locations and
  // path like any GraphQL field error.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    bj::value r = c.Ask(q);
    EXPECT_EQ(r.at("data"),
              Parse(R"({"chatMessageMaxId":null,"groupMaxId":null,"groupQueryById":null,"groupQueryList":null})"));
    const bj::array& errors = r.at("errors").as_array();
    ASSERT_EQ(errors.size(), 2u);
    for (const bj::value& e : errors) {
      EXPECT_EQ(e.at("message"), bj::value("no project is open"));
      EXPECT_TRUE(e.as_object().contains("locations"));
      EXPECT_TRUE(e.as_object().contains("path"));
    }
  };
  check("before dbOpen");
  // Closing without a project is no error.
  EXPECT_EQ(c.Data("mutation { dbClose { name uuid status access } }"),
            Parse(R"({"dbClose":{"access":"","name":"","status":"close","uuid":"00000000-0000-0000-0000-000000000000"}})"));
  c.Data(OpenRequest(dir_->File("seeded.tvn")));
  // 7 is the seeded file's group maximum, which proves the open between the two checks took
  // effect.
  EXPECT_EQ(c.Data("{ groupMaxId(next: false) }"), Parse(R"({"groupMaxId":7})"));
  EXPECT_EQ(c.Data("mutation { dbClose { name status access } }"),
            Parse(R"({"dbClose":{"access":"","name":"","status":"close"}})"));
  check("after dbClose");
  // And again after a second open on the same connection.
  c.Data(OpenRequest(dir_->File("seeded.tvn")));
  // The seeded chat maximum of 5 shows that the connection can open a project again after a close.
  EXPECT_EQ(c.Data("{ chatMessageMaxId(next: false) }"), Parse(R"({"chatMessageMaxId":5})"));
}

// Every field of the eight families on the seeded file, one request each, in order: counters
// move with next: true.
TEST_F(LiveTest, EveryFieldOnASeededProject) {
  LiveClient c(service_->Port());
  c.Data(OpenRequest(dir_->File("seeded.tvn")));
  struct Case {
    const char* request;
    const char* data;
  };
  // The order matters: groupMaxId goes 7, 8, 9 and then reads 9, and chatMessageMaxId goes from 5
  // to 6. An id of 0 or an empty key returns the first record (group 2, preference "a", shortcut
  // "c"). An unknown id or key returns an empty record, and a missing or null argument returns
  // null. Question 2 has questionOrder 1 and is listed first.
  const Case cases[] = {
      // groups
      {"{ groupMaxId(next: false) }", R"({"groupMaxId":7})"},
      {"{ groupMaxId(next: true) }", R"({"groupMaxId":8})"},
      {"{ groupMaxId(next: true) }", R"({"groupMaxId":9})"},
      {"{ groupMaxId(next: false) }", R"({"groupMaxId":9})"},
      {"{ groupQueryById(id: 5) { id description } }", R"({"groupQueryById":{"description":"five & <more>","id":5}})"},
      {"{ groupQueryById(id: 0) { id description } }", R"({"groupQueryById":{"description":"two","id":2}})"},
      {"{ groupQueryById(id: 99) { id description } }", R"({"groupQueryById":{"description":"","id":0}})"},
      {"{ groupQueryById { id } }", R"({"groupQueryById":null})"},
      {"{ groupQueryById(id: null) { id } }", R"({"groupQueryById":null})"},
      {"{ groupQueryList { id } }", R"({"groupQueryList":[{"id":2},{"id":5},{"id":7}]})"},
      // group memberships
      {"{ groupBrenkMaxId(next: false) }", R"({"groupBrenkMaxId":3})"},
      {"{ groupBrenkQueryById(id: 3) { id groupId brenkId } }", R"({"groupBrenkQueryById":{"brenkId":11,"groupId":5,"id":3}})"},
      {"{ groupBrenkQueryList { id groupId } }", R"({"groupBrenkQueryList":[{"groupId":2,"id":1},{"groupId":5,"id":3}]})"},
      // preferences
      {"{ preferenceQueryById(key: \"b\") { key value } }", R"({"preferenceQueryById":{"key":"b","value":"2"}})"},
      {"{ preferenceQueryById(key: \"\") { key value } }", R"({"preferenceQueryById":{"key":"a","value":"1"}})"},
      {"{ preferenceQueryById(key: \"zz\") { key value } }", R"({"preferenceQueryById":{"key":"","value":""}})"},
      {"{ preferenceQueryById { key } }", R"({"preferenceQueryById":null})"},
      // questions: listed by their order, not their identifier
      {"{ questionMaxId(next: false) }", R"({"questionMaxId":3})"},
      {"{ questionQueryById(id: 2) { questionOrder question id } }", R"({"questionQueryById":{"id":2,"question":"Q2","questionOrder":1}})"},
      {"{ questionQueryList { id } }", R"({"questionQueryList":[{"id":2},{"id":3},{"id":1}]})"},
      // shortcut keys
      {"{ brenkShortcutKeyQueryById(shortcutKey: \"k\") { shortcutKey brenkId } }", R"({"brenkShortcutKeyQueryById":{"brenkId":10,"shortcutKey":"k"}})"},
      {"{ brenkShortcutKeyQueryById(shortcutKey: \"\") { shortcutKey } }", R"({"brenkShortcutKeyQueryById":{"shortcutKey":"c"}})"},
      {"{ brenkShortcutKeyQueryById(shortcutKey: \"zz\") { shortcutKey brenkId } }", R"({"brenkShortcutKeyQueryById":{"brenkId":0,"shortcutKey":""}})"},
      {"{ brenkShortcutKeyQueryById { shortcutKey } }", R"({"brenkShortcutKeyQueryById":null})"},
      // metadata keys
      {"{ sourceMetadataKeyMaxId(next: false) }", R"({"sourceMetadataKeyMaxId":4})"},
      {"{ sourceMetadataKeyQueryById(id: 4) { id key multipleChoice sortValuesAlphabetically } }",
       R"({"sourceMetadataKeyQueryById":{"id":4,"key":"Age","multipleChoice":true,"sortValuesAlphabetically":null}})"},
      {"{ sourceMetadataKeyQueryList { id multipleChoice sortValuesAlphabetically } }",
       R"({"sourceMetadataKeyQueryList":[{"id":2,"multipleChoice":false,"sortValuesAlphabetically":true},{"id":4,"multipleChoice":true,"sortValuesAlphabetically":null}]})"},
      // metadata values: filters are independent; zero or empty ones select nothing
      {"{ sourceMetadataValueMaxId(next: false) }", R"({"sourceMetadataValueMaxId":6})"},
      {"{ sourceMetadataValueQueryById(id: 1) { id keyId value } }", R"({"sourceMetadataValueQueryById":{"id":1,"keyId":3,"value":"x"}})"},
      {"{ sourceMetadataValueQueryList(keyId: 3, value: \"x\") { id } }", R"({"sourceMetadataValueQueryList":[{"id":1},{"id":6}]})"},
      {"{ sourceMetadataValueQueryList(keyId: 0) { id } }", R"({"sourceMetadataValueQueryList":[{"id":1},{"id":2},{"id":3},{"id":6}]})"},
      {"{ sourceMetadataValueQueryList(value: \"\") { id } }", R"({"sourceMetadataValueQueryList":[{"id":1},{"id":2},{"id":3},{"id":6}]})"},
      {"{ sourceMetadataValueQueryList(value: \"x\") { id } }", R"({"sourceMetadataValueQueryList":[{"id":1},{"id":3},{"id":6}]})"},
      {"{ sourceMetadataValueQueryList(id: 2) { id } }", R"({"sourceMetadataValueQueryList":[{"id":2}]})"},
      // chat messages: oldest first
      {"{ chatMessageMaxId(next: false) }", R"({"chatMessageMaxId":5})"},
      {"{ chatMessageMaxId(next: true) }", R"({"chatMessageMaxId":6})"},
      {"{ chatMessageQueryById(id: 3) { id author message timestamp } }",
       R"({"chatMessageQueryById":{"author":"cy","id":3,"message":"first","timestamp":"2024-01-01T10:00:00Z"}})"},
      {"{ chatMessageQueryList { id } }", R"({"chatMessageQueryList":[{"id":3},{"id":1},{"id":5}]})"},
  };
  // All cases go over one connection, so each counter step carries into the next case.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    EXPECT_EQ(c.Data(tc.request), Parse(tc.data));
  }
  // No order is promised for these two: compare as sets.
  bj::value prefs = c.Data("{ preferenceQueryList { key value } }").at("preferenceQueryList");
  // Each preference is compared as its serialized text, whose member order follows the request
  // (key, then value) and so matches the expected strings; sorting removes any dependence on row
  // order.
  std::vector<std::string> keys;
  for (const bj::value& p : prefs.as_array()) keys.push_back(bj::serialize(p));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{R"({"key":"a","value":"1"})", R"({"key":"a+b","value":"plus"})",
                                            R"({"key":"b","value":"2"})"}));
  // Only the count is checked here: the two seeded shortcut keys, "c" and "k".
  EXPECT_EQ(c.Data("{ brenkShortcutKeyQueryList { shortcutKey } }").at("brenkShortcutKeyQueryList").as_array().size(), 2u);
}

TEST_F(LiveTest, TwoConnectionsAtOnceKeepTheirOwnProjects) {
  LiveClient a(service_->Port());
  LiveClient b(service_->Port());
  a.Data(OpenRequest(dir_->File("seeded.tvn")));
  // other.tvn does not exist yet, so this open creates it empty and b's group list is [].
  b.Data(OpenRequest(dir_->File("other.tvn")));
  EXPECT_EQ(a.Data("{ groupQueryList { id } }"), Parse(R"({"groupQueryList":[{"id":2},{"id":5},{"id":7}]})"));
  EXPECT_EQ(b.Data("{ groupQueryList { id } }"), Parse(R"({"groupQueryList":[]})"));
  // Both on the same file: they share its counters, so neither hands out an identifier the
  // other has (a create under it would store over the other's record).
  b.Data(OpenRequest(dir_->File("seeded.tvn")));
  // The seeded question maximum is 3, so a is handed 4 and b must then get 5, not 4 again.
  EXPECT_EQ(a.Data("{ questionMaxId(next: true) }"), Parse(R"({"questionMaxId":4})"));
  EXPECT_EQ(b.Data("{ questionMaxId(next: true) }"), Parse(R"({"questionMaxId":5})"));
  // One closing does not disturb the other.
  b.Data("mutation { dbClose { status } }");
  // Reading 5 shows that a sees b's step in the shared counter and that b's close left a's project
  // open.
  EXPECT_EQ(a.Data("{ questionMaxId(next: false) }"), Parse(R"({"questionMaxId":5})"));
}

TEST_F(LiveTest, EveryFramePrintsItsLinesInOrder) {
  // A small result is printed with "result written" in one write, a large one in a write of its
  // own before the reply is queued: the lines and their order are the same.
  std::string many = "{";
  // 1200 aliases give a result well past 16 KiB, which is checked below, so it takes the large
  // path.
  for (int i = 0; i < 1200; ++i) many += " a" + std::to_string(i) + ": __typename";
  many += " }";
  const struct {
    const char* id;
    std::string request;
  } cases[] = {{"small", "{ __typename }"}, {"large", many}};
  LiveClient c(service_->Port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    // Lines are searched only from this point on, so output from the previous frame cannot match.
    std::size_t from = service_->LineCount();
    std::string frame = Frame(tc.id, tc.request);
    bj::value reply = c.SendRaw(frame);
    ASSERT_TRUE(reply.is_object());
    auto written = service_->WaitForLine([](const std::string& l) { return l == "result written"; }, 10s, from);
    ASSERT_TRUE(written.has_value());
    auto lines = service_->Lines();
    // The three lines before "result written" must be the raw frame, its msg_id, and "got result:
    // " followed by the reply's json_data.
    ASSERT_GE(*written, from + 3);
    EXPECT_EQ(lines[*written - 3], frame);
    EXPECT_EQ(lines[*written - 2], tc.id);
    const std::string& got = lines[*written - 1];
    // An rfind at position 0 tests for the prefix; substr(12) then strips exactly the 12
    // characters of "got result: ".
    ASSERT_EQ(got.rfind("got result: ", 0), 0u) << got;
    EXPECT_EQ(Parse(got.substr(12)), reply.at("json_data"));
    if (std::string_view(tc.id) == "large") {
      EXPECT_GT(got.size(), 16u * 1024);
    }
  }
}

// Whether the service process holds the file open, from its descriptor table.
bool HoldsOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  // /proc fd links point to resolved absolute paths, so the file is canonicalized before
  // comparing. Errors go into ec and are not thrown: a missing file or descriptor directory ends
  // in false.
  std::string want = std::filesystem::canonical(path, ec).string();
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    // Each entry gets its own error code, so a link that cannot be read is skipped instead of
    // ending the scan.
    auto target = std::filesystem::read_symlink(fd.path(), ec2);
    if (!ec2 && target.string() == want) return true;
  }
  return false;
}

TEST_F(LiveTest, AClientThatDropsHasItsProjectClosed) {
  std::string path = dir_->File("dropped.tvn");
  // Taken before connecting, so the search for the closing line skips output of earlier tests.
  std::size_t from = service_->LineCount();
  {
    LiveClient c(service_->Port());
    c.Data(OpenRequest(path));
    ASSERT_TRUE(HoldsOpen(service_->Pid(), path));
    // The client also goes out of scope at the end of this block, so the server sees the
    // connection end without a close request.
    c.Socket().Drop();
  }
  auto closing = service_->WaitForLine([](const std::string& l) { return l.rfind("Closing connection ", 0) == 0; },
                                       20s, from);
  ASSERT_TRUE(closing.has_value());
  // The close follows the line at once; allow it a moment.
  for (int i = 0; i < 100 && HoldsOpen(service_->Pid(), path); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(HoldsOpen(service_->Pid(), path));
}

}  // namespace
}  // namespace e2e
