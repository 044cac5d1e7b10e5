// The query root through the GraphQL server of a local connection: the fields of every family
// as introspection shows them, and the brenk, source, answer and metadata fields on a small
// project file.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "data_server/graphql_server.hpp"
#include "data_server/root_field.hpp"
#include "data_server/sqlite_project.hpp"
#include "data_server/queries/query_helper.hpp"
#include "models/config.hpp"
#include "models/db_wrapper.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"
#include "storage/connection.hpp"

namespace {

using data_server::testing::ArgsText;
using data_server::testing::IntrospectRoot;
using data_server::testing::RootField;
using data_server::testing::TypeText;

// The query root: every family, in the order the families are added.
const RootField kGroupsToQuestions[] = {
    {"groupMaxId", "next: Boolean!", "Int", "Get max or next groupID"},
    {"groupQueryById", "id: Int", "Group", "Get group by id"},
    {"groupQueryList", "", "[Group]", "Get a list of all groups"},
    {"groupBrenkMaxId", "next: Boolean!", "Int", "Get max or next groupBrenkID"},
    {"groupBrenkQueryById", "id: Int", "GroupBrenk", "Get groupBrenk by id"},
    {"groupBrenkQueryList", "", "[GroupBrenk]", "Get a list of all group brenks"},
    {"quoteCountsInBrenksQueryList", "", "[KeyValue]", "Get quote counts for brenks"},
    {"preferenceQueryById", "key: String", "Preference", "Get preference by id"},
    {"preferenceQueryList", "", "[Preference]", "Get a list of all preferences"},
    {"questionAnswerMaxId", "next: Boolean!", "Int", "Get max or next questionAnswerID"},
    {"questionAnswerQueryById", "id: Int", "QuestionAnswer", "Get questionAnswer by id"},
    {"questionAnswerWithQuestionQueryList", "sourceId: Int, questionId: Int, answerId: Int", "[QuestionAnswer]",
     "Get a list of questionAnswers with question"},
    {"questionAnswerQueryList", "id: Int, sourceId: Int, questionId: Int, answer: String, author: String",
     "[QuestionAnswer]", "Get a list of all questionAnswers"},
    {"questionMaxId", "next: Boolean!", "Int", "Get max or next questionID"},
    {"questionQueryById", "id: Int", "Question", "Get question by id"},
    {"questionQueryList", "", "[Question]", "Get a list of all questions"},
    {"brenkMaxId", "next: Boolean!", "Int", "Get max or next brenkID"},
    {"brenkQueryById", "id: Int", "Brenk", "Get brenk by id"},
    {"brenkHasChildren", "parentBrenkId: Int!", "Int", "Get the number of children for a parent"},
    {"brenkOverlapCount", "id: Int!", "Int", "Get the number of overlaps with a brenk"},
    {"brenkIdsForBrenksWithOverlap", "", "[Int]", "Get the ids of the brenks which are overlapping with another"},
    {"brenkQueryList",
     "author: String, color: String, description: String, parentBrenkId: Int, title: String, x: Int, y: Int",
     "[Brenk]", "Get a list of all brenks"},
    {"brenkQueryListWithHighlightsAndCriteria", "fieldName: String, operator: String, value: String, keyId: Int",
     "[Brenk]", "Get a list of all brenks"},
    {"brenkShortcutKeyQueryById", "shortcutKey: String", "BrenkShortcutKey", "Get brenkShortcutKey by id"},
    {"brenkShortcutKeyQueryList", "", "[BrenkShortcutKey]", "Get a list of all brenkShortcutKeys"},
    {"sourceMetadataKeyMaxId", "next: Boolean!", "Int", "Get max or next sourceMetadataKeyID"},
    {"sourceMetadataKeyQueryById", "id: Int", "SourceMetadataKey", "Get sourceMetadataKey by id"},
    {"sourceMetadataKeyQueryList", "", "[SourceMetadataKey]", "Get a list of all sourceMetadataKeys"},
    {"sourceMetadataMaxId", "next: Boolean!", "Int", "Get max or next sourceMetadataID"},
    {"sourceMetadataQueryById", "id: Int", "SourceMetadata", "Get sourceMetadata by id"},
    {"sourceMetadataQueryList", "", "[SourceMetadata]", "Get a list of all sourceMetadatas"},
    {"sourceMetadataListForReport", "sourceId: Int", "[SourceMetadataExtended]",
     "Get sourceMetadata list for report by sourceId"},
    {"sourceMetadataOverviewForKeyId", "keyId: Int", "[SourceMetadataExtended]",
     "Get sourceMetadata overview list for keyId"},
    {"sourceMetadataOverviewForKeyAndBrenksId", "keyId: Int, brenkIds: [Int]", "[SourceMetadataExtended]",
     "Get sourceMetadata overview list for brenks and keyId"},
    {"sourceMetadataValueMaxId", "next: Boolean!", "Int", "Get max or next sourceMetadataValueID"},
    {"sourceMetadataValueQueryById", "id: Int", "SourceMetadataValue", "Get sourceMetadataValue by id"},
    {"sourceMetadataValueQueryList", "id: Int, keyId: Int, value: String", "[SourceMetadataValue]",
     "Get a list of all sourceMetadataValues"},
    {"sourceMaxId", "next: Boolean!", "Int", "Get max or next sourceID"},
    {"sourceQueryById", "id: Int", "Source", "Get source by id"},
    {"sourceCodedLengthById", "id: Int", "[SourceCodedLength]", "Get coded length per source"},
    {"sourceQueryList", "", "[Source]", "Get a list of all sources"},
    {"chatMessageMaxId", "next: Boolean!", "Int", "Get max or next chatMessageID"},
    {"chatMessageQueryById", "id: Int", "ChatMessage", "Get chat message by id"},
    {"chatMessageQueryList", "", "[ChatMessage]", "Get a list of all chat messages"},
};

// The rest of the query root: the highlight and memo fields, 16 rows. Together with the 44 rows
// above they make the 60 names of kRootFieldCount. The first test only counts these names as
// known, and the second test checks their args, types and descriptions. Each row is name, argument
// list, type and description as the introspection helpers print them, with ! marking a non-null
// argument and brackets marking a list.
const RootField kHighlightsAndMemos[] = {
    {"highlightMaxId", "next: Boolean!", "Int", "Get max or next highlightID"},
    {"highlightQueryListBySourceQuestionAndBrenks", "sourceId: Int!, questionId: Int!, brenkIds: String!",
     "[Highlight]", "Get highlight by criteria"},
    {"highlightsCoverageByAuthor", "", "[HighlightCoverage]", "Get highlight coverage by author"},
    {"highlightsCoverageByBrenk", "", "[HighlightCoverage]", "Get highlight coverage by brenk"},
    {"highlightsCoverageByBrenkAndAuthor", "", "[HighlightCoverage]", "Get highlight coverage by brenk and author"},
    {"highlightsOverviewPerSourceForBrenk", "id: Int", "[HighlightOverview]",
     "Get highlight overview per source for brenk"},
    {"maxHighlightsCount", "", "Int", "Get the maximum number of coherent highlights"},
    {"highlightOverlapCount", "brenkId1: Int!, brenkId2: Int!", "Int", "Get highlight overlaps for brenks"},
    {"highlightQueryById", "id: Int", "Highlight", "Get highlight by id"},
    {"highlightQueryListWithCriteria", "brenkId: Int!, fieldName: String, operator: String, value: String, keyId: Int",
     "[Highlight]", "Get highlight by criteria"},
    {"highlightQueryList", "author: String, questionId: Int, brenkId: Int, sourceId: Int, start: Int, length: Int",
     "[Highlight]", "Get a list of all highlights"},
    {"highlightQueryListWithOffset", "questionId: Int!, sourceId: Int!, sourceOffset: Int!, sourceLength: Int!",
     "[Highlight]", "Get a list of all highlights with offset"},
    {"memoMaxId", "next: Boolean!", "Int", "Get max or next memoID"},
    {"memoQueryById", "id: Int", "Memo", "Get memo by id"},
    {"memoQueryList", "author: String, questionId: Int, sourceId: Int, start: Int, length: Int", "[Memo]",
     "Get a list of all memos"},
    {"memoQueryListWithOffset", "questionId: Int!, sourceId: Int!, sourceOffset: Int!, sourceLength: Int!", "[Memo]",
     "Get a list of all memos with offset"},
};

// The number of rows in both tables, 44 plus 16. Once every table name is found on the root, a
// root of exactly this size can hold no other field, since the 60 names are distinct.
constexpr std::size_t kRootFieldCount = 60;

// Each test gets a server with a connection from the SQLiteConnectionTest base, which also
// supplies server_, file_, WriteProject and OpenProject. No project is open on that connection
// until Seed runs.
class QueryFieldsTest : public data_server::testing::SQLiteConnectionTest {
 protected:
  QueryFieldsTest() : SQLiteConnectionTest("qf") {}

  // The fields of the root as introspection lists them: name -> {args, type, description}.
  std::map<std::string, RootField> Introspect() {
    // The map is keyed by name, so the name pointer of each value is left null. A name that
    // appeared twice on the root would keep only its last entry.
    std::map<std::string, RootField> out;
    // The RootField values hold raw char pointers into texts_, so clearing it here leaves any map
    // from an earlier call dangling; use one result at a time.
    texts_.clear();
    const boost::json::value root = IntrospectRoot(*server_, "queryType");
    for (const auto& f : root.at("fields").as_array()) {
      std::string args = ArgsText(f);
      std::string name(f.at("name").as_string());
      // The three strings go into a deque because appending at its end keeps earlier elements
      // where they are, so c_str pointers taken on earlier rounds stay valid; a vector could move
      // them when it grows.
      texts_.push_back(args);
      texts_.push_back(TypeText(f.at("type")));
      // A description that introspection returns as null becomes the empty string, so STREQ
      // compares text rather than meeting a null pointer.
      texts_.push_back(f.at("description").is_string() ? std::string(f.at("description").as_string()) : "");
      std::size_t n = texts_.size();
      // The last three pushes are, in order, args, type and description, hence n - 3, n - 2 and n
      // - 1.
      out[name] = {nullptr, texts_[n - 3].c_str(), texts_[n - 2].c_str(), texts_[n - 1].c_str()};
    }
    return out;
  }

  // Writes the project file, then opens it on the connection.
  void Seed(const std::vector<std::string>& statements) {
    WriteProject(statements);
    // A fatal assertion inside WriteProject returns only from that helper, so this check keeps
    // OpenProject from running on a project file that was not written.
    if (HasFatalFailure()) return;
    OpenProject();
  }
  // Returns the response text as the server serializes it, and the tests compare it whole. Their
  // expected texts list object keys in alphabetical order whatever order the query asks for; for
  // example, aliases s, b, a, m come back as a, b, m, s.
  std::string Run(const std::string& query) { return server_->ExecuteQuery(query).json; }

  // Owns the strings that Introspect's map points into; they live until the next Introspect call
  // or the end of the test.
  std::deque<std::string> texts_;
};

// Checks each table row against the introspected root by name, so the order of fields on the root
// does not matter. SCOPED_TRACE tags every failure with the row's name. The ASSERT on a missing
// name returns from this function, so the rows after it go unchecked.
void ExpectRows(const std::map<std::string, RootField>& got, const RootField* begin, const RootField* end) {
  for (const RootField* f = begin; f != end; ++f) {
    SCOPED_TRACE(f->name);
    auto it = got.find(f->name);
    ASSERT_NE(it, got.end()) << "missing from the root";
    // STREQ compares contents. Both sides are non-null here, since Introspect stores c_str results
    // and the tables hold literals.
    EXPECT_STREQ(it->second.args, f->args);
    EXPECT_STREQ(it->second.type, f->type);
    EXPECT_STREQ(it->second.description, f->description);
  }
}

// Checks the rows of the first table in full, and that the root holds no name outside the two
// tables; the rows of the second table are checked by the next test.
TEST_F(QueryFieldsTest, RootFieldsAsIntrospectionListsThem) {
  auto got = Introspect();
  ExpectRows(got, std::begin(kGroupsToQuestions), std::end(kGroupsToQuestions));
  // Nothing on the root that the table does not name.
  std::set<std::string> known;
  // Both tables go into the known set, so highlight and memo fields on the root are not reported
  // as strangers.
  for (const RootField& f : kGroupsToQuestions) known.insert(f.name);
  for (const RootField& f : kHighlightsAndMemos) known.insert(f.name);
  for (const auto& [name, _] : got) EXPECT_TRUE(known.count(name)) << name << " is not a field of the root";
}

TEST_F(QueryFieldsTest, HighlightAndMemoFieldsAsIntrospectionListsThem) {
  auto got = Introspect();
  // Missing names are gathered first because ExpectRows stops at the first one it cannot find;
  // comparing with an empty vector prints them all at once.
  std::vector<std::string> missing;
  for (const RootField& f : kHighlightsAndMemos) {
    if (!got.count(f.name)) missing.push_back(f.name);
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
  ExpectRows(got, std::begin(kHighlightsAndMemos), std::end(kHighlightsAndMemos));
  // All 60 names are present by now, so this equality also rules out any extra field.
  EXPECT_EQ(got.size(), kRootFieldCount);
}

// Brenks 1 > 2 > 3 and 4; sources 1-3; highlights 1 [0,10) brenk 1 and 2 [5,20) brenk 2 in
// source 1, 3 [0,10) brenk 3 and 4 [0,4) brenk 4 in source 2 (question 2); questions 1 (order 2)
// and 2 (order 1); answers 1 (question 1) and 2 (question 2) of source 1, 3 (question 1) of
// source 2; key 1 with values f (source 1) and m (source 2).
const std::vector<std::string> kProject = {
    "INSERT INTO tbl_brenk (\"brenkId\", author, color, description, \"parentBrenkId\", title, x, y) VALUES "
    "(1, 'ann', '#1', NULL, -1, 'A', 0, 0), (2, 'ann', '#2', '', 1, 'B', 0, 0), (3, 'bob', '#3', 'd', 2, 'C', 0, 0), "
    "(4, 'bob', '#4', NULL, -1, 'D', 0, 0)",
    "INSERT INTO tbl_source (\"sourceId\", author, icon, title) VALUES (1, 'a', 'i', 'S1'), (2, 'a', 'i', 'S2'), "
    "(3, 'a', 'i', 'S3')",
    "INSERT INTO tbl_highlight (\"highlightId\", author, \"brenkId\", \"sourceId\", \"questionId\", start, length) "
    "VALUES (1, 'a', 1, 1, 1, 0, 10), (2, 'a', 2, 1, 1, 5, 15), (3, 'a', 3, 2, 1, 0, 10), (4, 'a', 4, 2, 2, 0, 4)",
    "INSERT INTO tbl_question (\"questionId\", question, \"questionOrder\") VALUES (1, 'Why?', 2), (2, 'How?', 1)",
    "INSERT INTO tbl_question_answer (\"answerId\", answer, author, \"questionId\", \"sourceId\") VALUES "
    "(1, 'because', 'a', 1, 1), (2, 'so', 'a', 2, 1), (3, 'then', 'a', 1, 2)",
    "INSERT INTO tbl_source_metadata_key (\"keyId\", key) VALUES (1, 'gender')",
    "INSERT INTO tbl_source_metadata_value (\"valueId\", \"keyId\", value) VALUES (10, 1, 'f'), (11, 1, 'm')",
    "INSERT INTO tbl_source_metadata (\"metadataId\", author, \"keyId\", \"sourceId\", \"valueId\") VALUES "
    "(1, 'a', 1, 1, 10), (2, 'a', 1, 2, 11)",
};

std::string FieldError(const char* field, const char* message) {
  return std::string(R"({"message":")") + message + R"(","locations":[{"line":1,"column":3}],"path":[")" + field +
         R"("]})";
}

// Runs each query against kProject and compares the whole response text. The expectations show how
// fields treat missing, zero and unknown arguments. brenkQueryById with id 0 returns brenk 1, with
// id 99 it returns an object with id 0 and null fields, and with no id it returns null without an
// error. sourceQueryById with no id answers null plus the "Id not provided" error.
TEST_F(QueryFieldsTest, FieldsOnASmallProject) {
  Seed(kProject);
  struct Case {
    const char* query;
    std::string want;
  };
  // Worked numbers from kProject. brenkHasChildren counts direct children: 2 for parent -1 (brenks
  // 1 and 4), 1 for brenk 1 and 0 for brenk 3. Highlights 1 [0,10) and 2 [5,20) share source 1 and
  // question 1 and overlap, so brenk 1's overlap count is 1 and the overlapping ids are [1,2].
  // Highlights 3 and 4 meet in [0,4) of source 2 but belong to different questions, and brenk 3's
  // count is 0. sourceCodedLengthById for source 1 is 20, the length of the union [0,20), not the
  // sum 25.
  const Case cases[] = {
      // Brenks.
      {"{ brenkQueryById(id: 0) { id title } }", R"({"data":{"brenkQueryById":{"id":1,"title":"A"}}})"},
      {"{ brenkQueryById(id: 99) { id description title highlights { id } } }",
       R"({"data":{"brenkQueryById":{"description":null,"highlights":[],"id":0,"title":null}}})"},
      {"{ brenkQueryById { id } }", R"({"data":{"brenkQueryById":null}})"},
      {"{ a: brenkHasChildren(parentBrenkId: -1) b: brenkHasChildren(parentBrenkId: 1) c: brenkHasChildren(parentBrenkId: 3) }",
       R"({"data":{"a":2,"b":1,"c":0}})"},
      {"{ a: brenkOverlapCount(id: 1) b: brenkOverlapCount(id: 3) }", R"({"data":{"a":1,"b":0}})"},
      {"{ brenkIdsForBrenksWithOverlap }", R"({"data":{"brenkIdsForBrenksWithOverlap":[1,2]}})"},
      {"{ brenkQueryList(description: \"\") { id } }", R"({"data":{"brenkQueryList":[{"id":2}]}})"},
      {"{ brenkQueryList(parentBrenkId: 0, x: 0, author: \"\") { id } }",
       R"({"data":{"brenkQueryList":[{"id":1},{"id":2},{"id":3},{"id":4}]}})"},
      {"{ brenkQueryList(author: \"bob\", title: \"D\") { id highlights { id } } }",
       R"({"data":{"brenkQueryList":[{"highlights":[],"id":4}]}})"},
      {"{ brenkQueryListWithHighlightsAndCriteria(fieldName: \"value\", operator: \"=\") { id } }",
       R"({"data":{"brenkQueryListWithHighlightsAndCriteria":null}})"},
      {"{ brenkQueryListWithHighlightsAndCriteria { id highlights { id } } }",
       R"({"data":{"brenkQueryListWithHighlightsAndCriteria":[{"highlights":[{"id":1}],"id":1},{"highlights":[{"id":2}],"id":2},{"highlights":[{"id":3}],"id":3},{"highlights":[{"id":4}],"id":4}]}})"},
      {"{ brenkQueryListWithHighlightsAndCriteria(fieldName: \"value\", operator: \"=\", value: \"m\", keyId: 1) { id highlights { id } } }",
       R"({"data":{"brenkQueryListWithHighlightsAndCriteria":[{"highlights":[],"id":1},{"highlights":[],"id":2},{"highlights":[{"id":3}],"id":3},{"highlights":[{"id":4}],"id":4}]}})"},
      {"{ brenkQueryListWithHighlightsAndCriteria(fieldName: \"value\", operator: \"LIKE\", value: \"%\") { id highlights { id } } }",
       R"({"data":{"brenkQueryListWithHighlightsAndCriteria":[{"highlights":[],"id":1},{"highlights":[],"id":2},{"highlights":[],"id":3},{"highlights":[],"id":4}]}})"},
      // Sources.
      {"{ sourceQueryById { id } }",
       R"({"data":{"sourceQueryById":null},"errors":[)" + FieldError("sourceQueryById", "Id not provided") + "]}"},
      {"{ sourceQueryById(id: 99) { id title } }", R"({"data":{"sourceQueryById":{"id":0,"title":null}}})"},
      {"{ sourceQueryById(id: 0) { id title } }", R"({"data":{"sourceQueryById":{"id":1,"title":"S1"}}})"},
      {"{ sourceCodedLengthById(id: 1) { id coded_length } }",
       R"({"data":{"sourceCodedLengthById":[{"coded_length":20,"id":1}]}})"},
      {"{ sourceCodedLengthById(id: 3) { id } }", R"({"data":{"sourceCodedLengthById":[]}})"},
      {"{ sourceQueryList { id } }", R"({"data":{"sourceQueryList":[{"id":1},{"id":2},{"id":3}]}})"},
      {"{ s: sourceMaxId(next: false) b: brenkMaxId(next: false) a: questionAnswerMaxId(next: false) m: sourceMetadataMaxId(next: false) }",
       R"({"data":{"a":3,"b":4,"m":2,"s":3}})"},
      // Answers.
      {"{ questionAnswerWithQuestionQueryList(sourceId: 1) { id question } }",
       R"({"data":{"questionAnswerWithQuestionQueryList":[{"id":2,"question":"How?"},{"id":1,"question":"Why?"}]}})"},
      {"{ questionAnswerWithQuestionQueryList(sourceId: 0) { id } }",
       R"({"data":{"questionAnswerWithQuestionQueryList":[]}})"},
      {"{ questionAnswerWithQuestionQueryList(sourceId: -1, questionId: 1, answerId: 3) { id answer } }",
       R"({"data":{"questionAnswerWithQuestionQueryList":[{"answer":"then","id":3}]}})"},
      {"{ questionAnswerQueryList(id: 3) { id question } }",
       R"({"data":{"questionAnswerQueryList":[{"id":3,"question":""}]}})"},
      {"{ questionAnswerQueryList(questionId: 1, sourceId: 0) { id } }",
       R"({"data":{"questionAnswerQueryList":[{"id":1},{"id":3}]}})"},
      {"{ questionAnswerQueryById(id: 2) { id answer } }",
       R"({"data":{"questionAnswerQueryById":{"answer":"so","id":2}}})"},
      // Metadata.
      {"{ sourceMetadataQueryById(id: 2) { id valueId } }",
       R"({"data":{"sourceMetadataQueryById":{"id":2,"valueId":11}}})"},
      {"{ sourceMetadataQueryList { id } }", R"({"data":{"sourceMetadataQueryList":[{"id":1},{"id":2}]}})"},
      {"{ sourceMetadataListForReport { id } }", R"({"data":{"sourceMetadataListForReport":null}})"},
      {"{ sourceMetadataListForReport(sourceId: 1) { id key value } }",
       R"({"data":{"sourceMetadataListForReport":[{"id":1,"key":"gender","value":"f"}]}})"},
      {"{ sourceMetadataListForReport(sourceId: 3) { id } }", R"({"data":{"sourceMetadataListForReport":[]}})"},
      {"{ sourceMetadataOverviewForKeyId { id } }", R"({"data":{"sourceMetadataOverviewForKeyId":null}})"},
      {"{ sourceMetadataOverviewForKeyId(keyId: 1) { id valueId value sourcesCount valueOccurrences keyFactor } }",
       R"({"data":{"sourceMetadataOverviewForKeyId":[{"id":0,"keyFactor":0.5,"sourcesCount":3,"value":"f","valueId":10,"valueOccurrences":1},{"id":0,"keyFactor":0.5,"sourcesCount":3,"value":"m","valueId":11,"valueOccurrences":1}]}})"},
      {"{ sourceMetadataOverviewForKeyAndBrenksId(keyId: 1, brenkIds: 3) { value valueOccurrences sourcesOccurrences } }",
       R"({"data":{"sourceMetadataOverviewForKeyAndBrenksId":[{"sourcesOccurrences":1,"value":"m","valueOccurrences":1}]}})"},
      {"{ sourceMetadataOverviewForKeyAndBrenksId(keyId: 1, brenkIds: [1, 3]) { value valueOccurrences sourcesOccurrences } }",
       R"({"data":{"sourceMetadataOverviewForKeyAndBrenksId":[{"sourcesOccurrences":2,"value":"f","valueOccurrences":1},{"sourcesOccurrences":2,"value":"m","valueOccurrences":1}]}})"},
      {"{ sourceMetadataOverviewForKeyAndBrenksId(keyId: 1, brenkIds: []) { value } }",
       R"({"data":{"sourceMetadataOverviewForKeyAndBrenksId":[]}})"},
      {"{ sourceMetadataOverviewForKeyAndBrenksId(brenkIds: [1]) { value } }",
       R"({"data":{"sourceMetadataOverviewForKeyAndBrenksId":null}})"},
      {"{ sourceMetadataOverviewForKeyAndBrenksId(keyId: 1, brenkIds: null) { value } }",
       R"({"data":{"sourceMetadataOverviewForKeyAndBrenksId":null}})"},
      {"{ sourceMetadataOverviewForKeyAndBrenksId(keyId: 1, brenkIds: [1, null]) { value } }",
       R"({"data":{"sourceMetadataOverviewForKeyAndBrenksId":null},"errors":[)" +
           FieldError("sourceMetadataOverviewForKeyAndBrenksId", "brenkIds must be a list of integers") + "]}"},
  };
  // Each case is checked on its own and tagged with its query. brenkQueryList matches description
  // "" literally (only brenk 2), while author "" and parentBrenkId 0 do not narrow the list.
  // questionAnswerWithQuestionQueryList lists answer 2, whose question has order 1, before answer
  // 1, and gives an empty list for sourceId 0; questionAnswerQueryList with sourceId 0 filters by
  // questionId alone. A single Int passes as brenkIds. A null element in brenkIds yields an error,
  // while a missing keyId or a null list yields null without one.
  for (const Case& c : cases) EXPECT_EQ(Run(c.query), c.want) << c.query;
}

// quoteCountsInBrenksQueryList returns one row per brenk, keyed by brenk id, with value 1 for each
// brenk's own highlight. The expected subvalues equal the highlights of the brenk plus those below
// it: with the chain 1 > 2 > 3, brenk 1 gets 3, brenk 2 gets 2, and brenks 3 and 4 get 1.
TEST_F(QueryFieldsTest, HighlightCountsPerBrenk) {
  Seed(kProject);
  auto r = boost::json::parse(Run("{ quoteCountsInBrenksQueryList { key value subvalue } }"));
  // Rows go into a map keyed by brenk id, so the check does not depend on the order the server
  // returns them in.
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> got;
  for (const auto& row : r.at("data").at("quoteCountsInBrenksQueryList").as_array()) {
    got[row.at("key").as_int64()] = {row.at("value").as_int64(), row.at("subvalue").as_int64()};
  }
  EXPECT_EQ(got, (std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>>{
                     {1, {1, 3}}, {2, {1, 2}}, {3, {1, 1}}, {4, {1, 1}}}));
}

// One request per field; the brenk fields need the read right, which nobody holds while no
// project is open, and answer null without an error; the others fail with a field error.
const std::pair<const char*, bool> kFieldsOfTheseFamilies[] = {
    {"quoteCountsInBrenksQueryList { key }", false},
    {"brenkMaxId(next: true)", true},
    {"brenkQueryById(id: 1) { id }", true},
    {"brenkHasChildren(parentBrenkId: -1)", true},
    {"brenkOverlapCount(id: 1)", true},
    {"brenkIdsForBrenksWithOverlap", true},
    {"brenkQueryList { id }", true},
    {"brenkQueryListWithHighlightsAndCriteria { id }", true},
    {"sourceMaxId(next: false)", false},
    {"sourceQueryById(id: 1) { id }", false},
    {"sourceCodedLengthById(id: 1) { id }", false},
    {"sourceQueryList { id }", false},
    {"questionAnswerMaxId(next: false)", false},
    {"questionAnswerQueryById(id: 1) { id }", false},
    {"questionAnswerWithQuestionQueryList { id }", false},
    {"questionAnswerQueryList { id }", false},
    {"sourceMetadataMaxId(next: false)", false},
    {"sourceMetadataQueryById(id: 1) { id }", false},
    {"sourceMetadataQueryList { id }", false},
    {"sourceMetadataListForReport(sourceId: 1) { id }", false},
    {"sourceMetadataOverviewForKeyId(keyId: 1) { id }", false},
    {"sourceMetadataOverviewForKeyAndBrenksId(keyId: 1, brenkIds: [1]) { id }", false},
};

// Runs every field of kFieldsOfTheseFamilies twice with no project open: once on a fresh
// connection and once after dbClose. A seeded round in between shows that the same connection
// answers while the project is open.
TEST_F(QueryFieldsTest, EveryFieldWithoutAnOpenProject) {
  // An ASSERT failure inside the lambda returns from the lambda only, which ends that pass early
  // but still lets the test reach its next steps.
  auto check = [this](const char* when) {
    for (const auto& [field, brenk] : kFieldsOfTheseFamilies) {
      SCOPED_TRACE(::testing::Message() << when << ": " << field);
      // Each field is requested under the alias f, so its result is always at data.f whatever the
      // field's name.
      auto doc = boost::json::parse(Run(std::string("{ f: ") + field + " }"));
      EXPECT_TRUE(doc.at("data").at("f").is_null());
      if (brenk) {
        EXPECT_FALSE(doc.as_object().contains("errors"));
      } else {
        ASSERT_TRUE(doc.as_object().contains("errors"));
        // The message must equal the shared kNoProjectOpen constant exactly, not just contain it.
        EXPECT_EQ(doc.at("errors").at(0).at("message").as_string(), data_server::queries::kNoProjectOpen);
      }
    }
  };
  check("before dbOpen");
  Seed(kProject);
  EXPECT_EQ(Run("{ brenkHasChildren(parentBrenkId: -1) sourceMaxId(next: false) }"),
            R"({"data":{"brenkHasChildren":2,"sourceMaxId":3}})");
  // After dbClose the connection has no project again, so the second pass must see the same
  // answers as the first.
  EXPECT_EQ(Run("mutation { dbClose { status } }"), R"({"data":{"dbClose":{"status":"close"}}})");
  check("after dbClose");
}

// Sets several access rights on the open project. The brenk fields answer null without an error
// unless the right is exactly "read", while every other field answers non-null under any right.
// The expectations make the match case-sensitive: "Read" and "admin" do not grant it.
TEST_F(QueryFieldsTest, OnlyTheBrenkFieldsNeedTheReadRight) {
  Seed(kProject);
  // The empty string is among the rights tried, so an empty right is covered as well.
  for (const char* right : {"admin", "", "Read"}) {
    server_->env->User().SetAccessRight(right);
    for (const auto& [field, brenk] : kFieldsOfTheseFamilies) {
      SCOPED_TRACE(::testing::Message() << right << ": " << field);
      auto doc = boost::json::parse(Run(std::string("{ f: ") + field + " }"));
      EXPECT_FALSE(doc.as_object().contains("errors"));
      // This holds exactly for the brenk fields, which are null, while every other field yields a
      // value.
      EXPECT_EQ(doc.at("data").at("f").is_null(), brenk);
    }
  }
  // The lowercase right, set last, lets brenkHasChildren count the two top-level brenks again.
  server_->env->User().SetAccessRight("read");
  EXPECT_EQ(Run("{ brenkHasChildren(parentBrenkId: -1) }"), R"({"data":{"brenkHasChildren":2}})");
}

// The source fields report a failing read; the others answer as if nothing were there.
TEST_F(QueryFieldsTest, SourceFieldsReportFailedReads) {
  Seed(kProject);
  {
    // A second connection on the same project file drops two tables without going through the
    // server. The inner scope closes it before any query runs.
    auto other = storage::OpenSQLite(file_);
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->Exec("DROP TABLE tbl_source").ok());
    ASSERT_TRUE((*other)->Exec("DROP TABLE tbl_highlight").ok());
    (void)(*other)->Close();
  }
  // sourceCodedLengthById is tried both with and without an id. Each field must give a null result
  // and report the SQLite "no such table" message as a field error.
  for (const char* field : {"sourceQueryById(id: 1) { id }", "sourceQueryList { id }",
                            "sourceCodedLengthById { id }", "sourceCodedLengthById(id: 1) { id }"}) {
    SCOPED_TRACE(field);
    auto doc = boost::json::parse(Run(std::string("{ f: ") + field + " }"));
    EXPECT_TRUE(doc.at("data").at("f").is_null());
    ASSERT_TRUE(doc.as_object().contains("errors"));
    EXPECT_NE(std::string(doc.at("errors").at(0).at("message").as_string()).find("no such table"), std::string::npos);
  }
  // With both tables dropped, the expected text holds 0 and empty lists for these fields and has
  // no errors key.
  EXPECT_EQ(Run("{ brenkOverlapCount(id: 1) brenkIdsForBrenksWithOverlap quoteCountsInBrenksQueryList { key } }"),
            R"({"data":{"brenkIdsForBrenksWithOverlap":[],"brenkOverlapCount":0,"quoteCountsInBrenksQueryList":[]}})");
}

}  // namespace
