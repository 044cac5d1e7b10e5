// The highlight and memo fields of the query root, through the connection's GraphQL server on a
// small SQLite project: arguments, null results, the state without an open project, and what
// each field reads. The statements themselves are checked on both engines in tests/models.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "data_server/graphql_server.hpp"
#include "data_server/sqlite_project.hpp"
#include "models/config.hpp"
#include "models/db_wrapper.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"
#include "storage/connection.hpp"

namespace {

namespace js = boost::json;

// Each test gets a project written by Seed, and it stays unopened until the test calls Open. The
// first test relies on that to see every field fail, and Signatures needs no open project at all.
class HighlightFieldsTest : public data_server::testing::SQLiteConnectionTest {
 protected:
  HighlightFieldsTest() : SQLiteConnectionTest("hl") {}
  void SetUp() override {
    SQLiteConnectionTest::SetUp();
    // Seed runs after the base SetUp so that WriteProject has a prepared project to write into.
    Seed();
  }

  // Brenks 1 (#111), 2 (#222) and 3, which is deleted once the project is open (opening
  // removes the highlights of missing brenks, later deletions leave them); sources 10 "A" and 20 "B"; source 10 has
  // the metadata value "10" and source 20 "abc", both of key 4.
  //
  // id author brenk source question start length
  //  1 ann    1     10     1         0     10
  //  2 bob    2     10     1        10      5   touches 1
  //  3 ann    1     20     1         0      3
  //  4 bob    3     10     1         0      4   brenk gone
  //  5 ann    2     10     2         0      7
  //  6 cy     1     10     1         4      8   overlaps 1 and 2
  void Seed() {
    // The statements run in this order. Metadata and highlights refer to the brenks, sources, keys
    // and values inserted before them. Highlight 6 carries a later timestamp than the rest, and
    // memo 2 has a NULL content.
    const char* statements[] = {
        "INSERT INTO tbl_brenk (\"brenkId\", author, color, \"parentBrenkId\", x, y) VALUES "
        "(1, 'ann', '#111', -1, 0, 0), (2, 'ann', '#222', -1, 0, 0), (3, 'ann', '#333', -1, 0, 0)",
        "INSERT INTO tbl_source (\"sourceId\", author, icon, title) VALUES (10, 'ann', 'doc', 'A'), "
        "(20, 'ann', 'doc', 'B')",
        "INSERT INTO tbl_source_metadata_key (\"keyId\", key) VALUES (4, 'age')",
        "INSERT INTO tbl_source_metadata_value (\"valueId\", \"keyId\", value) VALUES (40, 4, '10'), (41, 4, 'abc')",
        "INSERT INTO tbl_source_metadata (\"metadataId\", author, \"keyId\", \"sourceId\", \"valueId\") VALUES "
        "(1, 'ann', 4, 10, 40), (2, 'ann', 4, 20, 41)",
        "INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, "
        "length, timestamp) VALUES "
        "(1, 'ann', 1, 1, 10, 0, 10, '2023-05-30 12:00:00+00:00'), "
        "(2, 'bob', 1, 2, 10, 10, 5, '2023-05-30 12:00:00+00:00'), "
        "(3, 'ann', 1, 1, 20, 0, 3, '2023-05-30 12:00:00+00:00'), "
        "(4, 'bob', 1, 3, 10, 0, 4, '2023-05-30 12:00:00+00:00'), "
        "(5, 'ann', 2, 2, 10, 0, 7, '2023-05-30 12:00:00+00:00'), "
        "(6, 'cy', 1, 1, 10, 4, 8, '2023-05-31 12:00:00+00:00')",
        "INSERT INTO tbl_memo (\"memoId\", author, content, \"questionId\", \"sourceId\", start, length, "
        "timestamp) VALUES "
        "(1, 'ann', 'first', 1, 10, 5, 10, '2023-05-30 12:00:00+00:00'), "
        "(2, 'bob', NULL, 2, 10, 0, 3, '2023-05-30 12:00:00+00:00'), "
        "(3, 'ann', 'third', 1, 20, 0, 3, '2023-05-30 12:00:00+00:00')",
    };
    // Brenk 3 still exists when these rows are written, so opening keeps highlight 4. Only the
    // deletion in Open leaves it pointing at a missing brenk.
    WriteProject(statements);
  }

  // Opens the project through the server, then deletes brenk 3 through a second SQLite connection
  // on the same file. Highlight 4 thereby survives the open-time cleanup while its brenk is gone,
  // which is the case the list, criteria and by-id tests expect to be filtered out.
  void Open() {
    OpenProject();
    // If OpenProject hit a fatal assertion, stop before opening the file a second time.
    if (HasFatalFailure()) return;
    auto other = storage::OpenSQLite(file_);
    ASSERT_TRUE(other);
    // On a second Open in the same test, brenk 3 is already missing, so the DELETE matches no row
    // and still succeeds.
    ASSERT_TRUE((*other)->Exec("DELETE FROM tbl_brenk WHERE \"brenkId\" = 3").ok());
  }

  // Sends the request text to the server and parses the JSON text of its answer. js::parse throws
  // if that text is not valid JSON.
  js::value Run(const std::string& request) { return js::parse(server_->ExecuteQuery(request).json); }

  // The "id" of each element of data.<field>, in the order given.
  std::vector<std::int64_t> Ids(const std::string& request, const std::string& field) {
    js::value v = Run(request);
    std::vector<std::int64_t> out;
    // A null or non-list field records a failure and returns an empty vector instead of throwing,
    // so the full response appears in the test output.
    const js::value* list = v.as_object().at("data").as_object().if_contains(field);
    if (!list || !list->is_array()) {
      ADD_FAILURE() << "no list in " << js::serialize(v);
      return out;
    }
    for (const js::value& e : list->as_array()) out.push_back(e.at("id").as_int64());
    // Errors are checked after the ids are collected, so a partial answer reports both the ids and
    // the error text.
    if (v.as_object().contains("errors")) ADD_FAILURE() << js::serialize(v);
    return out;
  }
  // For fields whose row order the test does not fix, the ids are sorted before comparing.
  std::vector<std::int64_t> SortedIds(const std::string& request, const std::string& field) {
    auto ids = Ids(request, field);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// Every field with the arguments it needs, as a selection.
const std::map<std::string, std::string> kFields = {
    {"highlightMaxId", "highlightMaxId(next: false)"},
    {"highlightQueryListBySourceQuestionAndBrenks",
     "highlightQueryListBySourceQuestionAndBrenks(sourceId: 10, questionId: 1, brenkIds: \"1\") { id }"},
    {"highlightsCoverageByAuthor", "highlightsCoverageByAuthor { author }"},
    {"highlightsCoverageByBrenk", "highlightsCoverageByBrenk { brenkId }"},
    {"highlightsCoverageByBrenkAndAuthor", "highlightsCoverageByBrenkAndAuthor { brenkId }"},
    {"highlightsOverviewPerSourceForBrenk", "highlightsOverviewPerSourceForBrenk(id: 1) { sourceTitle }"},
    {"maxHighlightsCount", "maxHighlightsCount"},
    {"highlightOverlapCount", "highlightOverlapCount(brenkId1: 1, brenkId2: 2)"},
    {"highlightQueryById", "highlightQueryById(id: 1) { id }"},
    {"highlightQueryListWithCriteria", "highlightQueryListWithCriteria(brenkId: 1) { id }"},
    {"highlightQueryList", "highlightQueryList { id }"},
    {"highlightQueryListWithOffset",
     "highlightQueryListWithOffset(questionId: 1, sourceId: 10, sourceOffset: 0, sourceLength: 10) { id }"},
    {"memoMaxId", "memoMaxId(next: false)"},
    {"memoQueryById", "memoQueryById(id: 1) { id }"},
    {"memoQueryList", "memoQueryList { id }"},
    {"memoQueryListWithOffset",
     "memoQueryListWithOffset(questionId: 1, sourceId: 10, sourceOffset: 0, sourceLength: 10) { id }"},
};

TEST_F(HighlightFieldsTest, EveryFieldFailsWithoutAnOpenProjectAndWorksWhileOneIsOpen) {
  // Builds one request that selects every field in kFields as siblings, in the map's alphabetical
  // key order, so each field fails or succeeds on its own.
  std::string all = "{";
  for (const auto& [name, selection] : kFields) all += " " + selection;
  all += " }";
  auto expectFailed = [&](const char* when) {
    SCOPED_TRACE(when);
    js::value v = Run(all);
    std::map<std::string, int> errors;
    // Without aliases, the first element of an error path is the field name, so errors are counted
    // per field.
    for (const js::value& e : v.at("errors").as_array()) ++errors[js::value_to<std::string>(e.at("path").at(0))];
    for (const auto& [name, selection] : kFields) {
      EXPECT_TRUE(v.at("data").at(name).is_null()) << name;
      // Each field must be null and carry exactly one error, so a field that reports twice or not
      // at all is caught.
      EXPECT_EQ(errors[name], 1) << name;
    }
  };
  expectFailed("before the project is opened");
  Open();
  js::value open = Run(all);
  EXPECT_FALSE(open.as_object().contains("errors")) << js::serialize(open);
  for (const auto& [name, selection] : kFields) EXPECT_FALSE(open.at("data").at(name).is_null()) << name;
  // After closing, every field must fail again, and a later Open must bring them all back. This
  // shows the server does not keep answers from the closed project.
  server_->Close(nullptr);
  expectFailed("after the project is closed");
  // Brenk 3 is already gone at this open, so opening removes highlight 4. The DELETE in Open then
  // finds nothing to remove.
  Open();
  EXPECT_FALSE(Run(all).as_object().contains("errors"));
}

TEST_F(HighlightFieldsTest, AbsentArgumentsGiveNullWithoutAnError) {
  Open();
  // The last case shows that an explicit null behaves like an omitted optional argument.
  for (const char* q : {"{ highlightQueryById { id } }", "{ memoQueryById { id } }",
                        "{ highlightsOverviewPerSourceForBrenk { sourceTitle } }",
                        "{ highlightQueryById(id: null) { id } }"}) {
    SCOPED_TRACE(q);
    js::value v = Run(q);
    EXPECT_FALSE(v.as_object().contains("errors")) << js::serialize(v);
    // Each request selects a single field, so the first entry of data is the one under test.
    EXPECT_TRUE(v.at("data").as_object().begin()->value().is_null());
  }
  // Required arguments are the executor's business: the request fails whole.
  for (const char* q : {"{ highlightMaxId }", "{ memoMaxId }", "{ highlightOverlapCount(brenkId1: 1) }",
                        "{ highlightQueryListWithOffset(questionId: 1, sourceId: 10, sourceOffset: 0) { id } }"}) {
    SCOPED_TRACE(q);
    js::value v = Run(q);
    EXPECT_FALSE(v.at("errors").as_array().empty());
    EXPECT_TRUE(!v.as_object().contains("data") || v.at("data").is_null()) << js::serialize(v);
  }
}

TEST_F(HighlightFieldsTest, Counters) {
  Open();
  // The seeded maximum is 6. Asking with next: true returns 7, and the third call shows the
  // advance persists, since plain max now also gives 7.
  EXPECT_EQ(Run("{ highlightMaxId(next: false) }").at("data").at("highlightMaxId"), 6);
  EXPECT_EQ(Run("{ highlightMaxId(next: true) }").at("data").at("highlightMaxId"), 7);
  EXPECT_EQ(Run("{ highlightMaxId(next: false) }").at("data").at("highlightMaxId"), 7);
  // Memos are seeded up to 3, so the next memo id is 4.
  EXPECT_EQ(Run("{ memoMaxId(next: true) }").at("data").at("memoMaxId"), 4);
}

TEST_F(HighlightFieldsTest, ById) {
  Open();
  // Expected results: a takes its color from brenk 2. b asks for id 0 and gets highlight 1. c and
  // d, an unknown id and a highlight whose brenk is gone, return an object with zero and empty
  // values rather than null. f gives id 0 with a null content.
  js::value v = Run("{ a: highlightQueryById(id: 2) { id author brenkId sourceId questionId start length color } "
                    "b: highlightQueryById(id: 0) { id } c: highlightQueryById(id: 42) { id author color start } "
                    "d: highlightQueryById(id: 4) { id } e: memoQueryById(id: 1) { id content } "
                    "f: memoQueryById(id: 42) { id content } }");
  // The expected text lists keys alphabetically rather than in selection order, and the comparison
  // depends on that exact ordering.
  EXPECT_EQ(js::serialize(v.at("data")),
            R"({"a":{"author":"bob","brenkId":2,"color":"#222","id":2,"length":5,"questionId":1,"sourceId":10,"start":10},)"
            R"("b":{"id":1},"c":{"author":"","color":"","id":0,"start":0},"d":{"id":0},)"
            R"("e":{"content":"first","id":1},"f":{"content":null,"id":0}})");
}

TEST_F(HighlightFieldsTest, FilteredLists) {
  Open();
  struct Case {
    const char* args;
    std::vector<std::int64_t> highlights;
  };
  // Ids are not sorted here, so each list is expected in ascending id order. Highlight 4 is absent
  // from every case because its brenk is gone.
  const Case cases[] = {
      {"", {1, 2, 3, 5, 6}},  // brenk 3 is gone
      {"(start: 0)", {1, 2, 3, 5, 6}},  // 0 places no condition
      {"(author: \"ann\")", {1, 3, 5}},
      {"(sourceId: 10, questionId: 1)", {1, 2, 6}},
      {"(brenkId: 1, length: 10)", {1}},
      {"(brenkId: 3)", {}},
      {"(author: \"nobody\")", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args);
    EXPECT_EQ(Ids(std::string("{ highlightQueryList") + tc.args + " { id } }", "highlightQueryList"), tc.highlights);
  }
  // Memo 2 appears although its content is NULL. Adding author ann and source 10 keeps only memo
  // 1, since memo 3 is on source 20.
  EXPECT_EQ(Ids("{ memoQueryList { id } }", "memoQueryList"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(Ids("{ memoQueryList(author: \"ann\", sourceId: 10) { id } }", "memoQueryList"),
            (std::vector<std::int64_t>{1}));
}

TEST_F(HighlightFieldsTest, BrenkIdsText) {
  Open();
  struct Case {
    const char* text;
    std::vector<std::int64_t> want;
  };
  // Only comma-separated integers, optionally padded with spaces, select anything. Empty items,
  // quotes, words and SQL fragments give an empty list. Because Ids fails on any errors entry,
  // they must do so without an error.
  const Case cases[] = {
      {"1", {1, 6}},
      {"1,2", {1, 2, 6}},
      {" 2 ,  1 ", {1, 2, 6}},
      {"3", {}},  // gone
      {"", {}},
      {"1,", {}},
      {",1", {}},
      {"1,,2", {}},
      {"1, ,2", {}},
      {"'1'", {}},
      {"one", {}},
      {"1 OR 1=1", {}},
      {"1) OR (1=1", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    // Serializing the C string as a JSON string adds the quotes and escaping needed to embed it as
    // a GraphQL string argument.
    std::string text = js::serialize(js::value(tc.text));
    EXPECT_EQ(SortedIds("{ highlightQueryListBySourceQuestionAndBrenks(sourceId: 10, questionId: 1, brenkIds: " +
                            text + ") { id } }",
                        "highlightQueryListBySourceQuestionAndBrenks"),
              tc.want);
  }
}

TEST_F(HighlightFieldsTest, CriteriaWithAbsentParts) {
  Open();
  struct Case {
    const char* args;
    std::vector<std::int64_t> want;
  };
  // A criterion applies only when fieldName, operator and value are all present. With fewer, brenk
  // 1 returns all of its highlights 1, 3 and 6.
  const Case cases[] = {
      {"brenkId: 1", {1, 3, 6}},
      {"brenkId: 1, fieldName: \"author\", operator: \"=\"", {1, 3, 6}},  // no value: no criterion
      {"brenkId: 1, operator: \"=\", value: \"ann\"", {1, 3, 6}},
      {"brenkId: 1, fieldName: \"author\", value: \"ann\"", {1, 3, 6}},
      {"brenkId: 1, fieldName: \"author\", operator: \"=\", keyId: 5", {1, 3, 6}},  // keyId alone: no effect
      {"brenkId: 1, fieldName: \"author\", operator: \"=\", value: \"ann\"", {1, 3}},
      {"brenkId: 1, fieldName: \"value\", operator: \">\", value: \"5\", keyId: 4", {1, 6}},
      {"brenkId: 1, fieldName: \"value\", operator: \"=\", value: \"abc\", keyId: 5", {}},
      {"brenkId: 1, fieldName: \"value\", operator: \"LIKE\", value: \"%\"", {}},
      {"brenkId: 2", {2, 5}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args);
    EXPECT_EQ(SortedIds(std::string("{ highlightQueryListWithCriteria(") + tc.args + ") { id } }",
                        "highlightQueryListWithCriteria"),
              tc.want);
  }
}

TEST_F(HighlightFieldsTest, WindowsOverGraphQL) {
  Open();
  js::value v = Run(
      "{ a: highlightQueryListWithOffset(questionId: 1, sourceId: 10, sourceOffset: 5, sourceLength: 7) "
      "{ id start length color } "
      "b: highlightQueryListWithOffset(questionId: 1, sourceId: 10, sourceOffset: -10, sourceLength: 30) "
      "{ id start length } "
      "c: memoQueryListWithOffset(questionId: 1, sourceId: 10, sourceOffset: -3, sourceLength: 100) "
      "{ id start length content author } }");
  ASSERT_FALSE(v.as_object().contains("errors")) << js::serialize(v);
  const js::value& d = v.at("data");
  // 1 [0,10) -> [0,5); 6 [4,12) -> [0,7); 2 [10,15) -> [5,7).
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> a;
  for (const js::value& h : d.at("a").as_array()) {
    a.emplace_back(h.at("id").as_int64(), h.at("start").as_int64(), h.at("length").as_int64());
    // a is never empty after emplace_back, so this compares each row's color with its brenk's:
    // "#222" for highlight 2 and "#111" for highlights 1 and 6 of brenk 1.
    EXPECT_EQ(h.at("color"), a.size() && std::get<0>(a.back()) == 2 ? "#222" : "#111");
  }
  std::sort(a.begin(), a.end());
  EXPECT_EQ(a, (std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{{1, 0, 5}, {2, 5, 2}, {6, 0, 7}}));
  // Window [-10, 20): 2 starts at 20 once shifted, at offset + length, and is left out.
  EXPECT_EQ(js::serialize(d.at("b")), R"([{"id":1,"length":10,"start":10},{"id":6,"length":8,"start":14}])");
  // Window [-3, 97) on question 1, source 10 holds memo 1, which shifts from 5 to 8 with its
  // length of 10 unclipped. Memo 2 is on question 2 and memo 3 on source 20.
  EXPECT_EQ(js::serialize(d.at("c")), R"([{"author":"ann","content":"first","id":1,"length":10,"start":8}])");
}

TEST_F(HighlightFieldsTest, Counts) {
  Open();
  // d names an unknown brenk and counts 0. For e, brenk 2 has highlights 2 and 5, and source 10
  // has five highlight rows: 1, 2, 4, 5 and 6, so 4 is counted there. f gives an empty list for an
  // unknown brenk.
  js::value v = Run("{ a: highlightOverlapCount(brenkId1: 1, brenkId2: 2) b: highlightOverlapCount(brenkId1: 2, "
                    "brenkId2: 1) c: highlightOverlapCount(brenkId1: 1, brenkId2: 1) "
                    "d: highlightOverlapCount(brenkId1: 1, brenkId2: 42) maxHighlightsCount "
                    "e: highlightsOverviewPerSourceForBrenk(id: 2) { brenkHighlights sourceHighlights sourceTitle } "
                    "f: highlightsOverviewPerSourceForBrenk(id: 42) { sourceTitle } }");
  // 2 touches 1 and overlaps 6; brenk 1 with itself: 1, 3, 6 each with itself and 1 with 6
  // both ways.
  EXPECT_EQ(js::serialize(v.at("data")),
            R"({"a":1,"b":1,"c":5,"d":0,"e":[{"brenkHighlights":2,"sourceHighlights":5,"sourceTitle":"A"}],)"
            R"("f":[],"maxHighlightsCount":3})");
}

TEST_F(HighlightFieldsTest, Coverage) {
  Open();
  // Brenk 1 covers highlights 1, 3 and 6, with lengths 10 + 3 + 8 = 21. Brenk 2 covers 2 and 5,
  // with 5 + 7 = 12. Brenk 3, whose highlight 4 remains, does not appear.
  js::value v = Run("{ highlightsCoverageByBrenk { brenkId len count } }");
  EXPECT_EQ(js::serialize(v.at("data")),
            R"({"highlightsCoverageByBrenk":[{"brenkId":1,"count":3,"len":21},{"brenkId":2,"count":2,"len":12}]})");
}

// Names, arguments, result types and descriptions as clients see them.
TEST_F(HighlightFieldsTest, Signatures) {
  // This test never calls Open, so the schema answers introspection without a project.
  js::value v = Run(
      "{ __schema { queryType { fields { name description args { name type { kind name ofType { name } } } "
      "type { kind name ofType { name } } } } } }");
  // Only one wrapper level is requested, so the text shows Name, Name! or [Name]. Deeper nesting
  // such as [Name!] is not requested.
  auto typeText = [](const js::value& t) -> std::string {
    std::string kind = js::value_to<std::string>(t.at("kind"));
    if (kind == "NON_NULL") return js::value_to<std::string>(t.at("ofType").at("name")) + "!";
    if (kind == "LIST") return "[" + js::value_to<std::string>(t.at("ofType").at("name")) + "]";
    return js::value_to<std::string>(t.at("name"));
  };
  std::map<std::string, std::string> got;
  for (const js::value& f : v.at("data").at("__schema").at("queryType").at("fields").as_array()) {
    std::string name = js::value_to<std::string>(f.at("name"));
    // Root fields outside kFields are ignored. A kFields entry missing from the schema shows up as
    // a missing key when the maps are compared.
    if (!kFields.count(name)) continue;
    std::string sig = "(";
    for (const js::value& a : f.at("args").as_array()) {
      // sig starts as "(" with size 1, so the separator goes before each argument after the first.
      if (sig.size() > 1) sig += ", ";
      sig += js::value_to<std::string>(a.at("name")) + ": " + typeText(a.at("type"));
    }
    got[name] = sig + ") " + typeText(f.at("type")) + " \"" + js::value_to<std::string>(f.at("description")) + "\"";
  }
  const std::map<std::string, std::string> want = {
      {"highlightMaxId", "(next: Boolean!) Int \"Get max or next highlightID\""},
      {"highlightQueryListBySourceQuestionAndBrenks",
       "(sourceId: Int!, questionId: Int!, brenkIds: String!) [Highlight] \"Get highlight by criteria\""},
      {"highlightsCoverageByAuthor", "() [HighlightCoverage] \"Get highlight coverage by author\""},
      {"highlightsCoverageByBrenk", "() [HighlightCoverage] \"Get highlight coverage by brenk\""},
      {"highlightsCoverageByBrenkAndAuthor",
       "() [HighlightCoverage] \"Get highlight coverage by brenk and author\""},
      {"highlightsOverviewPerSourceForBrenk",
       "(id: Int) [HighlightOverview] \"Get highlight overview per source for brenk\""},
      {"maxHighlightsCount", "() Int \"Get the maximum number of coherent highlights\""},
      {"highlightOverlapCount", "(brenkId1: Int!, brenkId2: Int!) Int \"Get highlight overlaps for brenks\""},
      {"highlightQueryById", "(id: Int) Highlight \"Get highlight by id\""},
      {"highlightQueryListWithCriteria",
       "(brenkId: Int!, fieldName: String, operator: String, value: String, keyId: Int) [Highlight] "
       "\"Get highlight by criteria\""},
      {"highlightQueryList",
       "(author: String, questionId: Int, brenkId: Int, sourceId: Int, start: Int, length: Int) [Highlight] "
       "\"Get a list of all highlights\""},
      {"highlightQueryListWithOffset",
       "(questionId: Int!, sourceId: Int!, sourceOffset: Int!, sourceLength: Int!) [Highlight] "
       "\"Get a list of all highlights with offset\""},
      {"memoMaxId", "(next: Boolean!) Int \"Get max or next memoID\""},
      {"memoQueryById", "(id: Int) Memo \"Get memo by id\""},
      {"memoQueryList",
       "(author: String, questionId: Int, sourceId: Int, start: Int, length: Int) [Memo] \"Get a list of all memos\""},
      {"memoQueryListWithOffset",
       "(questionId: Int!, sourceId: Int!, sourceOffset: Int!, sourceLength: Int!) [Memo] "
       "\"Get a list of all memos with offset\""},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
