// Chat messages (insert only), preferences and brenk shortcut keys (keyed by text), on both
// engines.
#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <string>

#include "data_server/live_project.hpp"

namespace {

using data_server::testing::LiveProjectTest;
using models::testing::Engine;

// Each test runs once per engine through the instantiation at the end, on a connection whose
// project SetUp has already opened with the right "owner".
class KeyedMutationTest : public LiveProjectTest {
 protected:
  // Answer of a chat write without its timestamp, which is checked to be set.
  std::string Chat(const std::string& args) {
    // All four fields are selected under the alias x so that the timestamp can be checked here and
    // then dropped from the answer.
    std::string json = Run("mutation { x: chatMessageCreateOrUpdate(" + args + ") { author id message timestamp } }");
    auto x = Data(json, "x");
    // A refused or failed write has no object under data.x; the whole JSON is returned so that a
    // failing comparison shows the error text.
    if (!x.is_object()) return json;
    // The zero timestamp is what the empty records in ChatRemove carry, so a stored message must
    // differ from it.
    EXPECT_NE(x.at("timestamp"), "0001-01-01T00:00:00Z");
    // Reduces the answer to "id message", e.g. id 5 and "five" give "5 five", so expected answers
    // do not depend on the time of the write.
    return std::to_string(x.at("id").as_int64()) + " " + std::string(x.at("message").as_string());
  }
};

// A nonzero id is stored as given and id 0 takes one above the highest yet used: 5 is chosen, then
// 0 gives 6 and 7, the chosen 3 lies below and moves nothing, so the next 0 gives 8.
TEST_P(KeyedMutationTest, ChatIdentifiersChosenThenAllocated) {
  const struct {
    const char* args;
    const char* answer;
  } steps[] = {
      {R"(id: 5, author: "ann", message: "five")", "5 five"},
      {R"(id: 0, author: "ann", message: "next")", "6 next"},
      {R"(id: 0, author: "bo", message: "then")", "7 then"},
      {R"(id: 3, author: "bo", message: "below")", "3 below"},
      {R"(id: 0, author: "bo", message: "after")", "8 after"},
  };
  // Streaming the arguments labels which step failed.
  for (const auto& s : steps) EXPECT_EQ(Chat(s.args), s.answer) << s.args;

  // Another handle on the project stores 9: the next allocation passes it instead of failing.
  Exec("INSERT INTO tbl_chat (id, author, message, timestamp) VALUES (9, 'other', 'elsewhere', "
       "'2024-01-01 00:00:00+00:00')");
  // Allocation looks past the row inserted through SQL, so 9 is skipped and 10 comes out.
  EXPECT_EQ(Chat(R"(id: 0, author: "ann", message: "passes")"), "10 passes");

  // A message under a taken identifier is refused and the stored one stays.
  auto dup = Run(R"(mutation { x: chatMessageCreateOrUpdate(id: 5, author: "eve", message: "over") { id } })");
  // A refused write leaves null under data.x.
  EXPECT_EQ(Data(dup, "x"), nullptr) << dup;
  EXPECT_NE(dup.find("tbl_chat already holds the identifier 5"), std::string::npos) << dup;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_chat WHERE id = 5 AND message = 'five' AND author = 'ann'"), 1);
  // Seven rows: 5, 6, 7, 3 and 8 from the steps, the inserted 9 and the allocated 10; the refused
  // write added none.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_chat"), 7);
}

// Removing an absent id (0, negative, unknown, or one already removed) answers the empty record
// with no error, while removing a stored id answers that record.
TEST_P(KeyedMutationTest, ChatRemove) {
  // ASSERT because the fourth and fifth cases rely on row 4 existing.
  ASSERT_EQ(Chat(R"(id: 4, author: "ann", message: "hi")"), "4 hi");
  const char* empty = R"({"author":"","id":0,"message":"","timestamp":"0001-01-01T00:00:00Z"})";
  const struct {
    const char* id;
    std::string answer;
  } cases[] = {
      {"0", empty}, {"-3", empty}, {"99", empty}, {"4", R"({"author":"ann","id":4,"message":"hi"})"}, {"4", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto json = Run(std::string("mutation { x: chatMessageRemove(id: ") + c.id + ") { author id message timestamp } }");
    auto x = Data(json, "x");
    // Every case, even an absent id, expects an object, never null.
    ASSERT_TRUE(x.is_object()) << json;
    if (c.answer == empty) {
      EXPECT_EQ(boost::json::serialize(x), empty);
    } else {
      // The timestamp of the removed record varies, so it is only checked to be set and then
      // erased before comparing.
      EXPECT_NE(x.at("timestamp"), "0001-01-01T00:00:00Z");
      x.as_object().erase("timestamp");
      EXPECT_EQ(boost::json::serialize(x), c.answer);
    }
  }
  // Only row 4 was ever stored, and its removal leaves the table empty.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_chat"), 0);
}

// The key is the identity: an update replaces the value in the same row, an empty value leaves an
// existing value as it was ("light" stays) but is stored for a new key, and removal ignores a
// value argument.
TEST_P(KeyedMutationTest, PreferencesByKey) {
  const struct {
    const char* request;
    const char* answer;
    const char* storedValues;  // the values stored under "theme", in order
  } steps[] = {
      {R"(preferenceCreateOrUpdate(key: "theme", value: "dark"))", R"({"key":"theme","value":"dark"})", "dark"},
      {R"(preferenceCreateOrUpdate(key: "theme", value: "light"))", R"({"key":"theme","value":"light"})", "light"},
      {R"(preferenceCreateOrUpdate(key: "theme", value: ""))", R"({"key":"theme","value":"light"})", "light"},
      {R"(preferenceCreateOrUpdate(key: "font", value: ""))", R"({"key":"font","value":""})", "light"},
      {R"(preferenceRemove(key: "nothing"))", R"({"key":"","value":""})", "light"},
      {R"(preferenceRemove(key: ""))", R"({"key":"","value":""})", "light"},
      {R"(preferenceRemove(key: "theme", value: "ignored"))", R"({"key":"","value":""})", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.request);
    // The whole answer is compared, so no errors member may appear.
    EXPECT_EQ(Run(std::string("mutation { x: ") + s.request + " { key value } }"),
              std::string(R"({"data":{"x":)") + s.answer + "}}");
    // Texts joins rows by commas, so a single value means the update added no second "theme" row,
    // and "" after the last step means the row is gone.
    auto values = Texts("SELECT value FROM tbl_preference WHERE key = 'theme'");
    EXPECT_EQ(values, s.storedValues);
  }
  // The "font" row was stored even though its value was empty.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_preference WHERE key = 'font'"), 1);

  // An empty key names no row of its own: refused, nothing stored.
  auto empty = Run(R"(mutation { x: preferenceCreateOrUpdate(key: "", value: "v") { key } })");
  // Column 12 is where the aliased field x starts in the request.
  EXPECT_EQ(empty, R"({"data":{"x":null},"errors":[{"message":"the key of a preference must not be empty","locations":[{"line":1,"column":12}],"path":["x"]}]})");
  // Only the "font" row remains, so the refused empty key stored nothing.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_preference"), 1);
}

// Several rows may share one shortcut text; a write rewrites the brenkId of all of them and a
// removal by text drops all of them.
TEST_P(KeyedMutationTest, ShortcutKeysSharingATextAreWrittenAndRemovedTogether) {
  Exec("INSERT INTO tbl_brenk_shortcut_key (\"shortcutKey\", \"brenkId\") VALUES ('F1', 1), ('F1', 2), ('F2', 3)");
  EXPECT_EQ(Run(R"(mutation { x: brenkShortcutKeyCreateOrUpdate(shortcutKey: "F1", brenkId: 7) { brenkId shortcutKey } })"),
            R"({"data":{"x":{"brenkId":7,"shortcutKey":"F1"}}})");
  // Both seeded F1 rows now carry 7.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_brenk_shortcut_key WHERE \"shortcutKey\" = 'F1' AND \"brenkId\" = 7"), 2);
  // brenkId 0 is not written: the answer shows the stored one.
  EXPECT_EQ(Run(R"(mutation { x: brenkShortcutKeyCreateOrUpdate(shortcutKey: "F2", brenkId: 0) { brenkId shortcutKey } })"),
            R"({"data":{"x":{"brenkId":3,"shortcutKey":"F2"}}})");
  // A new text with brenkId 0 answers 0, and the count of 4 below shows the row was stored.
  EXPECT_EQ(Run(R"(mutation { x: brenkShortcutKeyCreateOrUpdate(shortcutKey: "F3", brenkId: 0) { brenkId shortcutKey } })"),
            R"({"data":{"x":{"brenkId":0,"shortcutKey":"F3"}}})");
  const char* emptyRecord = R"({"data":{"x":{"brenkId":0,"shortcutKey":""}}})";
  EXPECT_EQ(Run(R"(mutation { x: brenkShortcutKeyRemove(shortcutKey: "") { brenkId shortcutKey } })"), emptyRecord);
  // Four rows: the three seeded and the new F3; removing the empty text deleted nothing.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_brenk_shortcut_key"), 4);
  // brenkId 99 matches neither F1 row, yet both are removed, and the answer is still the empty
  // record.
  EXPECT_EQ(Run(R"(mutation { x: brenkShortcutKeyRemove(shortcutKey: "F1", brenkId: 99) { brenkId shortcutKey } })"),
            emptyRecord);
  // F2 and F3 remain.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_brenk_shortcut_key"), 2);
  auto empty = Run(R"(mutation { x: brenkShortcutKeyCreateOrUpdate(shortcutKey: "", brenkId: 1) { brenkId } })");
  EXPECT_NE(empty.find("the shortcut key of a brenk must not be empty"), std::string::npos) << empty;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_brenk_shortcut_key"), 2);
}

TEST_P(KeyedMutationTest, AReaderMayChatAndSetPreferencesButNotShortcutKeys) {
  server_->env->User().SetAccessRight("read");
  // The table is fresh, so allocation yields 1.
  EXPECT_EQ(Chat(R"(id: 0, author: "ann", message: "hi")"), "1 hi");
  EXPECT_EQ(Run(R"(mutation { x: preferenceCreateOrUpdate(key: "k", value: "v") { value } })"),
            R"({"data":{"x":{"value":"v"}}})");
  EXPECT_EQ(Run(R"(mutation { x: preferenceRemove(key: "k") { value } })"), R"({"data":{"x":{"value":""}}})");
  EXPECT_EQ(Run(R"(mutation { x: chatMessageRemove(id: 1) { id } })"), R"({"data":{"x":{"id":1}}})");
  for (const char* field : {R"(brenkShortcutKeyCreateOrUpdate(shortcutKey: "F1", brenkId: 1))",
                            R"(brenkShortcutKeyRemove(shortcutKey: "F1"))"}) {
    auto json = Run(std::string("mutation { x: ") + field + " { brenkId } }");
    EXPECT_EQ(Data(json, "x"), nullptr) << field;
    EXPECT_NE(json.find("You are not allowed to change this project."), std::string::npos) << json;
  }
  // Neither refused call stored a shortcut key.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_brenk_shortcut_key"), 0);
}

// A second server that never sent dbOpen; most fields answer null with an error.
TEST_P(KeyedMutationTest, WithoutAnOpenProject) {
  auto server = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  const struct {
    const char* field;
    const char* answer;
  } cases[] = {
      {R"(chatMessageCreateOrUpdate(id: 0, author: "a", message: "m") { id })", "null"},
      {R"(chatMessageRemove(id: 0) { id })", R"({"id":0})"},
      {R"(chatMessageRemove(id: 2) { id })", "null"},
      {R"(preferenceCreateOrUpdate(key: "k", value: "v") { key })", "null"},
      {R"(preferenceRemove(key: "k") { key })", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto json = Run(*server, std::string("mutation { x: ") + c.field + " }");
    // Serializing a JSON null gives "null", so null answers and records are both compared as text.
    EXPECT_EQ(boost::json::serialize(Data(json, "x")), c.answer);
    // The error text is only checked where the answer is null.
    if (std::string(c.answer) == "null") {
      EXPECT_NE(json.find("no project is open"), std::string::npos);
    }
  }
}

// EngineName names each instantiation after its engine, so failures show which engine they ran on.
INSTANTIATE_TEST_SUITE_P(Engines, KeyedMutationTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         models::testing::EngineName);

}  // namespace
