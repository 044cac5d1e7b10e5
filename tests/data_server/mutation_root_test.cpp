// The mutation root as a whole: its 34 fields by introspection, and the write right of the 28
// fields that change project records.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <string>
#include <vector>

#include "data_server/live_project.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "data_server/root_field.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"

namespace {

using data_server::testing::LiveProjectTest;
using models::testing::Engine;

using data_server::testing::ArgsText;
using data_server::testing::IntrospectRoot;
using data_server::testing::RootField;
using data_server::testing::TypeText;

// In the order the families add them.
const RootField kRoot[] = {
    {"dbOpen", "name: String, uuid: String", "DBWrapper", "Open DB"},
    {"dbClose", "", "DBWrapper", "Close the current DB"},
    {"groupCreateOrUpdate", "id: Int!, description: String!", "Group", "Create or update group"},
    {"groupRemove", "id: Int!, description: String", "Group", "Remove a group"},
    {"groupBrenkCreateOrUpdate", "id: Int!, groupId: Int!, brenkId: Int!", "GroupBrenk", "Create or update group brenk"},
    {"groupBrenkRemove", "id: Int!, groupId: Int, brenkId: Int", "GroupBrenk", "Remove a group brenk"},
    {"highlightCreateOrUpdate",
     "id: Int!, author: String!, questionId: Int!, brenkId: Int!, sourceId: Int!, start: Int!, length: Int!", "Highlight",
     "Create or update a highlight"},
    {"highlightRemove", "id: Int!, author: String, questionId: Int, brenkId: Int, sourceId: Int, start: Int, length: Int",
     "Highlight", "Remove a highlight"},
    {"highlightBatchCreateOrUpdate", "highlights: [HighlightInput]", "ToReloadHighlights",
     "Batch create or update highlights."},
    {"highlightBatchRemove", "highlights: [HighlightInput]", "ToReloadHighlights", "Batch remove highlights."},
    {"memoCreateOrUpdate",
     "id: Int!, author: String!, content: String!, questionId: Int!, sourceId: Int!, start: Int!, length: Int!", "Memo",
     "Create or update a memo"},
    {"memoRemove", "id: Int!, author: String, content: String, questionId: Int, sourceId: Int, start: Int, length: Int",
     "Memo", "Remove a memo"},
    {"memoBatchCreateOrUpdate", "memos: [MemoInput]", "ToReloadMemos", "Batch create or update memos."},
    {"memoBatchRemove", "memos: [MemoInput]", "ToReloadMemos", "Batch remove memos."},
    {"preferenceCreateOrUpdate", "key: String!, value: String!", "Preference", "Create oe update preference"},
    {"preferenceRemove", "key: String!, value: String", "Preference", "Remove a preference"},
    {"questionAnswerCreateOrUpdate", "id: Int!, answer: String!, author: String!, questionId: Int!, sourceId: Int!",
     "QuestionAnswer", "Create or update a questionAnswer"},
    {"questionAnswerRemove", "id: Int!, answer: String, author: String, questionId: Int, sourceId: Int",
     "QuestionAnswer", "Remove a questionAnswer"},
    {"questionCreateOrUpdate", "id: Int!, question: String!, questionOrder: Int!", "Question",
     "Create or update a question"},
    {"questionRemove", "id: Int!, question: String, questionOrder: Int", "Question", "Remove a question"},
    {"brenkCreateOrUpdate",
     "id: Int!, author: String!, color: String!, description: String!, parentBrenkId: Int!, title: String!, x: Int!, y: Int!",
     "Brenk", "Create or update a brenk"},
    {"brenkRemove",
     "id: Int!, author: String, color: String, description: String, parentBrenkId: Int, title: String, x: Int, y: Int",
     "Brenk", "Remove a brenk"},
    {"brenkShortcutKeyCreateOrUpdate", "shortcutKey: String!, brenkId: Int!", "BrenkShortcutKey",
     "Create or update a brenkShortcutKey"},
    {"brenkShortcutKeyRemove", "shortcutKey: String!, brenkId: Int", "BrenkShortcutKey", "Remove a brenkShortcutKey"},
    {"sourceMetadataKeyCreateOrUpdate",
     "id: Int!, key: String!, multipleChoice: Boolean!, sortValuesAlphabetically: Boolean!", "SourceMetadataKey",
     "Create or update a sourceMetadataKey"},
    {"sourceMetadataKeyRemove", "id: Int!, key: String, multipleChoice: Boolean, sortValuesAlphabetically: Boolean",
     "SourceMetadataKey", "Remove a sourceMetadataKey"},
    {"sourceMetadataCreateOrUpdate", "id: Int!, author: String!, keyId: Int!, sourceId: Int!, valueId: Int!",
     "SourceMetadata", "Create or update a sourceMetadata"},
    {"sourceMetadataRemove", "id: Int!, author: String, keyId: Int, sourceId: Int, valueId: Int", "SourceMetadata",
     "Remove a sourceMetadata"},
    {"sourceMetadataValueCreateOrUpdate", "id: Int!, keyId: Int!, value: String!", "SourceMetadataValue",
     "Create or update a sourceMetadataValue"},
    {"sourceMetadataValueRemove", "id: Int!, keyId: Int, value: String", "SourceMetadataValue",
     "Remove a sourceMetadataValue"},
    {"sourceCreateOrUpdate", "id: Int!, author: String!, icon: String!, title: String!", "Source",
     "Create or update a source"},
    {"sourceRemove", "id: Int!, author: String, icon: String, title: String", "Source", "Remove a source"},
    {"chatMessageCreateOrUpdate", "id: Int!, author: String!, message: String!", "ChatMessage",
     "Create a chat message. This never updates, named is only used for client convention."},
    {"chatMessageRemove", "id: Int!, author: String, message: String", "ChatMessage", "Remove a chatMessage"},
};

// Introspects the mutation root of a server that has no open project and compares it with kRoot
// entry by entry, so both the order and the content of the fields are checked.
TEST(MutationRootTest, IntrospectionListsTheFamilyTable) {
  // Types are registered before the server is created, in the same order as
  // LiveProjectTest::SetUp.
  models::types::InitGraphQLTypes();
  models::InitDBWrapperType();
  data_server::mutations::InitResultTypes();
  auto server = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  auto root = IntrospectRoot(*server, "mutationType");
  EXPECT_EQ(root.at("name"), "Mutation");
  const auto& fields = root.at("fields").as_array();
  // ASSERT so the loop below never indexes past the end of kRoot.
  ASSERT_EQ(fields.size(), std::size(kRoot)) << root;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i].as_object();
    const RootField& want = kRoot[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(f.at("name"), want.name);
    EXPECT_EQ(f.at("description"), want.description);
    // TypeText gives a bare type name, with no "!", since every result is nullable.
    EXPECT_EQ(TypeText(f.at("type")), want.type) << "results are nullable";
    // No argument carries a default value or a non-empty description.
    for (const auto& a : f.at("args").as_array()) {
      EXPECT_TRUE(a.at("defaultValue").is_null());
      EXPECT_TRUE(a.at("description").is_null() || a.at("description") == "");
    }
    // ArgsText is compared with comma-joined "name: Type" text; in kRoot, CreateOrUpdate fields
    // mark every argument required while Remove fields mark only their key required.
    EXPECT_EQ(ArgsText(fields[i]), want.args);
  }
}

// One valid call of each field that needs the right to change the project.
const struct {
  // Used for SCOPED_TRACE only.
  const char* name;
  // Appended right after the name, so it opens with the argument list and ends with the selection
  // set.
  const char* call;
} kWriteFields[] = {
    {"groupCreateOrUpdate", R"((id: 0, description: "d") { id })"},
    {"groupRemove", "(id: 1) { id }"},
    {"groupBrenkCreateOrUpdate", "(id: 0, groupId: 1, brenkId: 1) { id }"},
    {"groupBrenkRemove", "(id: 1) { id }"},
    {"highlightCreateOrUpdate",
     R"((id: 0, author: "a", questionId: 1, brenkId: 1, sourceId: 1, start: 0, length: 1) { id })"},
    {"highlightRemove", "(id: 1) { id }"},
    {"highlightBatchCreateOrUpdate",
     R"((highlights: [{id: 0, author: "a", questionId: 1, brenkId: 1, sourceId: 1, start: 0, length: 1}]) { sourceIds })"},
    {"highlightBatchRemove", "(highlights: [{id: 1}]) { sourceIds }"},
    {"memoCreateOrUpdate",
     R"((id: 0, author: "a", content: "c", questionId: 1, sourceId: 1, start: 0, length: 1) { id })"},
    {"memoRemove", "(id: 1) { id }"},
    {"memoBatchCreateOrUpdate",
     R"((memos: [{id: 0, author: "a", content: "c", questionId: 1, sourceId: 1, start: 0, length: 1}]) { sourceIds })"},
    {"memoBatchRemove", "(memos: [{id: 1}]) { sourceIds }"},
    {"questionAnswerCreateOrUpdate", R"((id: 0, answer: "a", author: "a", questionId: 1, sourceId: 1) { id })"},
    {"questionAnswerRemove", "(id: 1) { id }"},
    {"questionCreateOrUpdate", R"((id: 0, question: "q", questionOrder: 1) { id })"},
    {"questionRemove", "(id: 1) { id }"},
    {"brenkCreateOrUpdate",
     R"((id: 0, author: "a", color: "c", description: "d", parentBrenkId: -1, title: "t", x: 1, y: 1) { id })"},
    {"brenkRemove", "(id: 1) { id }"},
    {"brenkShortcutKeyCreateOrUpdate", R"((shortcutKey: "F1", brenkId: 1) { brenkId })"},
    {"brenkShortcutKeyRemove", R"((shortcutKey: "F1") { brenkId })"},
    {"sourceMetadataKeyCreateOrUpdate",
     R"((id: 0, key: "k", multipleChoice: true, sortValuesAlphabetically: false) { id })"},
    {"sourceMetadataKeyRemove", "(id: 1) { id }"},
    {"sourceMetadataCreateOrUpdate", R"((id: 0, author: "a", keyId: 1, sourceId: 1, valueId: 1) { id })"},
    {"sourceMetadataRemove", "(id: 1) { id }"},
    {"sourceMetadataValueCreateOrUpdate", R"((id: 0, keyId: 1, value: "v") { id })"},
    {"sourceMetadataValueRemove", "(id: 1) { id }"},
    {"sourceCreateOrUpdate", R"((id: 0, author: "a", icon: "i", title: "t") { id })"},
    {"sourceRemove", "(id: 1) { id }"},
};

// Checks every field in kWriteFields against the access right of its connection and looks at the
// stored rows afterward.
class WriteRightTest : public LiveProjectTest {
 protected:
  // Runs every write field on the connection; gives how many were refused for want of the right.
  int Refusals(data_server::GraphqlServer& server, bool expectRefused) {
    // Each field is checked on its own against expectRefused, so one wrong field fails with its
    // name in the trace.
    int refused = 0;
    for (const auto& f : kWriteFields) {
      SCOPED_TRACE(f.name);
      // Each field goes in its own request, so one refusal cannot hide another.
      auto json = Run(server, std::string("mutation { x: ") + f.name + f.call + " }");
      // A refusal is recognised only by its error text.
      bool notAllowed = json.find("You are not allowed to change this project.") != std::string::npos;
      refused += notAllowed;
      EXPECT_EQ(notAllowed, expectRefused) << json;
      if (expectRefused) {
        // A refused field leaves null under data.x.
        EXPECT_EQ(Data(json, "x"), nullptr) << json;
      } else {
        // An allowed field answers an object, removals included.
        EXPECT_TRUE(Data(json, "x").is_object()) << json;
      }
    }
    return refused;
  }
  // Sums row counts over the twelve tables listed, which leave out the chat and preference tables
  // that a reader may write.
  std::int64_t StoredRows() {
    std::int64_t n = 0;
    for (const char* table : {"tbl_level", "tbl_level_brenk", "tbl_highlight", "tbl_memo", "tbl_question_answer",
                              "tbl_question", "tbl_brenk", "tbl_brenk_shortcut_key", "tbl_source_metadata_key",
                              "tbl_source_metadata", "tbl_source_metadata_value", "tbl_source"}) {
      n += Scalar(std::string("SELECT COUNT(*) FROM ") + table);
    }
    return n;
  }
};

// The same 28 calls run before any open, as a reader, as owner and writer, and after a close.
TEST_P(WriteRightTest, TheTwentyEightFieldsNeedWriteOrOwner) {
  // Guards the counts below: 28 means every field was refused.
  ASSERT_EQ(std::size(kWriteFields), 28u);
  // Before any open.
  auto fresh = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  EXPECT_EQ(Refusals(*fresh, true), 28);

  // A reader: refused, nothing stored, no counter moved.
  server_->env->User().SetAccessRight("read");
  EXPECT_EQ(Refusals(*server_, true), 28);
  EXPECT_EQ(StoredRows(), 0);
  // The twelve counters stay at zero, so a refused write allocated no identifier either.
  EXPECT_EQ(server_->env->Use()->ids->ToString(), "{0 0 0 0 0 0 0 0 0 0 0 0}");

  // Owner runs first and writer second, so every call runs twice, and each must still answer an
  // object.
  for (const char* right : {"owner", "write"}) {
    SCOPED_TRACE(right);
    server_->env->User().SetAccessRight(right);
    EXPECT_EQ(Refusals(*server_, false), 0);
  }
  // At least one allowed write reached the tables.
  EXPECT_GT(StoredRows(), 0);

  // After a close.
  Run("mutation { dbClose { status } }");
  EXPECT_EQ(Refusals(*server_, true), 28);
}

// Both engines run the same checks, named by EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, WriteRightTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         models::testing::EngineName);

}  // namespace
