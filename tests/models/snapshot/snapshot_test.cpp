/*
 * Tests the TolvaneProject snapshot against each engine and its JSON decoders without a database.
 * The engine tests cover an empty export, a round trip through JSON into a second database, the
 * report fields a snapshot leaves out, import with memos absent or null, failing imports, large
 * inserts, numbering of records without an identifier, and a load that fails for one table. Each
 * failing import must leave the row counts unchanged. The decode cases check that the streaming
 * Parse and the tree-based FromJSON accept the same texts, reject the same texts and give equal
 * results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <vector>

#include "json/time.hpp"
#include "json/writer.hpp"
#include "models/snapshot.hpp"
#include "project_db.hpp"
#include "sample_project.hpp"
#include "storage/mapper.hpp"

namespace snapshot_test {
namespace {

using models::TolvaneProject;
namespace types = models::types;

class SnapshotTest : public EngineTest {};

TEST_P(SnapshotTest, EmptyProjectExportsFourteenEmptyLists) {
  ProjectDB db = Make("empty");
  TolvaneProject p = LoadFrom(db);
  // Complete reports that every list was read, even when every list is empty.
  EXPECT_TRUE(p.Complete());
  EXPECT_EQ(p.ToJSON(),
            R"({"highlights":[],"group_brenks":[],"groups":[],"memos":[],"preferences":[],)"
            R"("question_answers":[],"questions":[],"brenk_shortcut_keys":[],"brenks":[],)"
            R"("sources":[],"source_metadatas":[],"source_metadata_keys":[],)"
            R"("source_metadata_values":[],"chat_messages":[]})");
}

TEST_P(SnapshotTest, ExportImportRoundTripKeepsEveryRow) {
  ProjectDB first = Make("first");
  ASSERT_TRUE(FullProject().Persist(first.Conn()).ok());
  // Reopening makes the load read through a new handle rather than the one that just wrote.
  first.Reopen();
  TolvaneProject exported = LoadFrom(first);
  ExpectSameProject(ExpectedAfterStore(), exported);

  // through the JSON text into an empty database
  std::string text = exported.ToJSON();
  auto parsed = TolvaneProject::Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ProjectDB second = Make("second");
  auto err = parsed->Persist(second.Conn());
  ASSERT_TRUE(err.ok()) << err.error().Message();
  second.Reopen();
  TolvaneProject again = LoadFrom(second);
  ExpectSameProject(ExpectedAfterStore(), again);
  // The stronger check is that the second export's text matches the first byte for byte, not just
  // by canonical row comparison.
  EXPECT_EQ(again.ToJSON(), text);
}

TEST_P(SnapshotTest, SnapshotRecordsShowNoReportFields) {
  ProjectDB db = Make("fields");
  ASSERT_TRUE(FullProject().Persist(db.Conn()).ok());
  TolvaneProject p = LoadFrom(db);
  // even when the records in memory carry report data, the snapshot form leaves it out
  (*p.Brenks)[0].Highlights = std::vector<types::Highlight>{(*p.Highlights)[0]};
  (*p.SourceMetadataKeys)[0].MetadataOverview.push_back({});
  auto doc = boost::json::parse(p.ToJSON()).as_object();
  for (const auto& b : doc["brenks"].as_array()) {
    ASSERT_TRUE(b.as_object().contains("highlights"));
    EXPECT_TRUE(b.as_object().at("highlights").is_null());
  }
  for (const auto& k : doc["source_metadata_keys"].as_array()) {
    EXPECT_FALSE(k.as_object().contains("metadata_overview"));
  }
  for (const auto& a : doc["question_answers"].as_array()) {
    // A stored answer does not keep its question text, so it exports as an empty string.
    EXPECT_EQ(a.as_object().at("question"), "");
  }
}

TEST_P(SnapshotTest, ImportWithoutMemosStoresTheRest) {
  // An absent memos key and a null one must both skip the memos and store every other list.
  for (const char* memos : {"missing", "null"}) {
    SCOPED_TRACE(memos);
    boost::json::value doc = boost::json::parse(ExpectedAfterStore().ToJSON());
    if (std::string(memos) == "missing") {
      doc.as_object().erase("memos");
    } else {
      doc.as_object()["memos"] = nullptr;
    }
    auto parsed = TolvaneProject::Parse(json::Serialize(doc, false));
    ASSERT_TRUE(parsed) << parsed.error().Message();
    ProjectDB db = Make(std::string("nomemos-") + memos);
    ASSERT_TRUE(parsed->Persist(db.Conn()).ok());
    TolvaneProject want = ExpectedAfterStore();
    // A table that was never filled loads as an empty list, not null.
    want.Memos->clear();
    ExpectSameProject(want, LoadFrom(db));
  }
}

// Either function may be null. prepare_target seeds the target database, and change_snapshot
// alters the snapshot before Persist.
struct FailingImport {
  const char* name;
  void (*prepare_target)(storage::Connection&);
  void (*change_snapshot)(TolvaneProject&);
};

const FailingImport kFailingImports[] = {
    {"two highlights with one identifier", nullptr,
     [](TolvaneProject& p) { p.Highlights->push_back((*p.Highlights)[0]); }},
    {"duplicate identifier in the last collection", nullptr,
     [](TolvaneProject& p) { p.ChatMessages->push_back((*p.ChatMessages)[0]); }},
    {"memo identifier already in the target",
     [](storage::Connection& c) {
       // Memo 2 also exists in FullProject, so the import meets a duplicate key in the target.
       types::Memo m{2, "someone", "kept", 9, 9, 0, 1, T("2020-01-01T00:00:00Z")};
       ASSERT_TRUE(storage::Insert(c, m).ok());
     },
     nullptr},
    // Identifiers no client could read back (GraphQL Int holds 32 bits), which once also left
    // the counter nothing to hand out.
    {"group identifier beyond 32 bits", nullptr,
     [](TolvaneProject& p) { p.Groups->push_back({9223372036854775807, "poison"}); }},
    {"highlight identifier just beyond 32 bits", nullptr,
     [](TolvaneProject& p) {
       p.Highlights->push_back((*p.Highlights)[0]);
       // 2147483648 is 2^31, one past the largest 32-bit signed value.
       p.Highlights->back().ID = 2147483648;
     }},
    {"unnumbered question past the largest identifier", nullptr,
     [](TolvaneProject& p) {
       p.Questions->push_back({2147483647, "last", 1});
       // Identifier 0 marks a question without an identifier. The next free number after
       // 2147483647 would be 2^31, which is out of range.
       p.Questions->push_back({0, "one too many", 2});
     }},
};

TEST_P(SnapshotTest, FailingImportLeavesNothingBehind) {
  int n = 0;
  for (const FailingImport& c : kFailingImports) {
    SCOPED_TRACE(c.name);
    ProjectDB db = Make("failing" + std::to_string(n++));
    if (c.prepare_target) c.prepare_target(db.Conn());
    // The counts are taken after any seeding, so the seeded row must still be there afterwards.
    auto before = Counts(db.Conn());
    TolvaneProject p = FullProject();
    if (c.change_snapshot) c.change_snapshot(p);
    auto err = p.Persist(db.Conn());
    ASSERT_FALSE(err.ok());
    EXPECT_FALSE(err.error().Message().empty());
    // Reopening makes the counts read what was actually committed.
    db.Reopen();
    EXPECT_EQ(Counts(db.Conn()), before);
  }
}

TEST_P(SnapshotTest, LargeCollectionsAreSplitUnderTheBoundValueLimit) {
  // 10,000 highlights of eight stored columns: more than one statement can bind on either engine
  TolvaneProject p = EmptyProject();
  p.Brenks = std::vector<types::Brenk>{{1, "a", "#123456", {}, -1, {}, 0, 0, {}, {}}};
  p.Sources = std::vector<types::Source>{{1, "a", "", {}, {}}};
  p.Highlights.emplace();
  const int n = 10000;
  for (int i = 1; i <= n; ++i) {
    // The authors cycle through "a0" to "a6", the start is i, and the length is i % 50.
    p.Highlights->push_back({i, "a" + std::to_string(i % 7), 1, 1, 1, i, i % 50,
                             T("2024-01-01T00:00:00Z"), ""});
  }
  ProjectDB db = Make("large");
  auto err = p.Persist(db.Conn());
  ASSERT_TRUE(err.ok()) << err.error().Message();
  TolvaneProject back = LoadFrom(db);
  ASSERT_EQ(back.Highlights->size(), static_cast<std::size_t>(n));
  // Highlights come back with the color of brenk 1, so the expected copy gets that color.
  for (auto& h : *p.Highlights) h.Color = "#123456";
  ExpectSameProject(p, back);
}

TEST_P(SnapshotTest, RecordsWithoutIdentifierAreNumberedAfterTheOthers) {
  ProjectDB db = Make("unnumbered");
  types::Question held{5, "already there", 1};
  ASSERT_TRUE(storage::Insert(db.Conn(), held).ok());
  TolvaneProject p;
  // Identifier 0 marks a record without one. Here the largest identifier is 5, held in the
  // database, which beats the imported 3. So the two unnumbered questions get 6 and 7 in list
  // order, as checked below.
  p.Questions = std::vector<types::Question>{{0, "first new", 2}, {3, "three", 3}, {0, "second new", 4}};
  auto err = p.Persist(db.Conn());
  ASSERT_TRUE(err.ok()) << err.error().Message();
  // The column name is quoted because it has an upper-case letter, and the rows are ordered by it.
  auto rows = storage::Find<types::Question>(db.Conn(), {}, "\"questionId\"");
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const auto& q : *rows) got.emplace_back(q.ID, q.Question);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{
                     {3, "three"}, {5, "already there"}, {6, "first new"}, {7, "second new"}}));
}

TEST_P(SnapshotTest, FailedReadLeavesOnlyThatListNull) {
  ProjectDB db = Make("broken");
  ASSERT_TRUE(FullProject().Persist(db.Conn()).ok());
  // Dropping tbl_chat makes the read of chat_messages fail. The lists read before and after it are
  // still expected to load.
  ASSERT_TRUE(db.Conn().Exec("DROP TABLE tbl_chat").ok());
  TolvaneProject p;
  auto err = p.Load(db.Conn());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().Message().find("chat_messages"), std::string::npos) << err.error().Message();
  EXPECT_FALSE(p.Complete());
  // Only the failed list is left null. The error message names it.
  EXPECT_FALSE(p.ChatMessages.has_value());
  ASSERT_TRUE(p.Highlights.has_value());
  EXPECT_EQ(p.Highlights->size(), 3u);
  auto doc = boost::json::parse(p.ToJSON()).as_object();
  EXPECT_TRUE(doc.at("chat_messages").is_null());
  // The failed list exports as JSON null, while the other lists export as normal.
  EXPECT_EQ(doc.at("memos").as_array().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Engines, SnapshotTest, ::testing::ValuesIn(Engines()),
                         [](const auto& info) { return EngineName(info.param); });

// --- decoding, no database ---

TEST(SnapshotDecode, NanosecondsAndOffsetsSurviveTheJSONForm) {
  // The time has nine fraction digits and a -09:30 offset. Both must come back unchanged from a
  // parse and export with no database involved.
  const char* text =
      R"({"chat_messages":[{"id":1,"author":"a","message":"m",)"
      R"("timestamp":"2024-05-01T10:20:30.123456789-09:30"}]})";
  auto p = TolvaneProject::Parse(text);
  ASSERT_TRUE(p) << p.error().Message();
  auto doc = boost::json::parse(p->ToJSON()).as_object();
  EXPECT_EQ(doc.at("chat_messages").as_array().at(0).at("timestamp"),
            "2024-05-01T10:20:30.123456789-09:30");
}

TEST(SnapshotDecode, TimesKeepFractionAndOffsetInAProjectFile) {
  TempDir dir;
  PostgresDatabases pg;
  ProjectDB db(Engine::kSQLite, dir, pg, "nanos");
  auto p = TolvaneProject::Parse(
      R"({"chat_messages":[{"id":1,"author":"a","message":"m",)"
      R"("timestamp":"2024-05-01T10:20:30.123456789-09:30"}]})");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Persist(db.Conn()).ok());
  TolvaneProject back = LoadFrom(db);
  // In a SQLite project file, the nanoseconds and the offset survive storing. The sample project
  // itself uses microseconds only.
  EXPECT_EQ(RecordText(back.ChatMessages->at(0)),
            R"({"id":1,"author":"a","message":"m","timestamp":"2024-05-01T10:20:30.123456789-09:30"})");
}

struct DecodeCase {
  const char* name;
  const char* text;
  const char* error_part;  // nullptr: decodes
  // Only checked for cases that decode. It stays 0 when records is not given.
  std::size_t records = 0;  // when it decodes
};

const DecodeCase kDecodeCases[] = {
    {"empty object", "{}", nullptr},
    {"every list null", R"({"highlights":null,"memos":null,"chat_messages":null})", nullptr},
    {"unknown keys of any type are ignored",
     R"({"extra":{"highlights":[1,{"x":[null]}]},"more":[[]],"n":1.5,"memos":[]})", nullptr},
    {"unknown values inside elements are skipped",
     R"({"memos":[{"id":1,"x":{"author":5,"y":[1,{"content":2}]},"author":"kept","z":[]}],)"
     R"("brenks":[{"id":2,"other":{"color":1}}]})",
     nullptr, 2},
    {"null keeps a plain field and clears an optional one",
     R"({"memos":[{"id":4,"content":null,"start":null}],"brenks":[{"id":1,"title":null}]})",
     nullptr, 2},
    {"top level is an array", "[]", "must be a JSON object"},
    {"top level is a string", R"("x")", "must be a JSON object"},
    {"list is an object", R"({"highlights":{}})", "\"highlights\": expected an array"},
    {"list is a string", R"({"memos":"x"})", "\"memos\": expected an array"},
    {"list is a number", R"({"chat_messages":3})", "\"chat_messages\": expected an array"},
    {"element is a number", R"({"groups":[1]})", "\"groups\"[0]"},
    {"element is an array", R"({"groups":[[]]})", "\"groups\"[0]"},
    {"integer as text", R"({"highlights":[{"id":1,"start":"3"}]})", "\"start\""},
    {"field given a list", R"({"highlights":[{"id":1},{"start":[1]}]})", "\"highlights\"[1]: field \"start\""},
    {"field given an object", R"({"chat_messages":[{"author":{}}]})", "field \"author\""},
    {"brenk field of the wrong type", R"({"brenks":[{"id":1,"x":"1"}]})", "\"brenks\"[0]: field \"x\""},
    {"fractional identifier", R"({"memos":[{"id":1},{"id":1.5}]})", "\"memos\"[1]"},
    {"integer out of range", R"({"memos":[{"id":9223372036854775808}]})", "\"id\""},
    {"text as number", R"({"preferences":[{"key":1}]})", "\"key\""},
    {"flag as text", R"({"source_metadata_keys":[{"id":1,"multipleChoice":"yes"}]})",
     "multipleChoice"},
    {"time that is no RFC 3339", R"({"sources":[{"id":1,"timestamp":"2024-05-01 10:00:00"}]})",
     "timestamp"},
    {"brenk highlights not a list", R"({"brenks":[{"id":1,"highlights":3}]})", "highlights"},
    {"invalid JSON", R"({"memos":[)", "invalid JSON"},
    {"extra data", R"({} {})", "invalid JSON"},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, StreamingAndTreeDecodersAgree) {
  const DecodeCase& c = GetParam();
  auto streamed = TolvaneProject::Parse(c.text);
  boost::system::error_code ec;
  boost::json::value tree = boost::json::parse(c.text, ec);
  // When a case decodes, both decoders must succeed, and their exports must match as text.
  if (!c.error_part) {
    ASSERT_TRUE(streamed) << streamed.error().Message();
    EXPECT_TRUE(streamed->Complete());
    EXPECT_EQ(streamed->RecordCount(), c.records);
    ASSERT_FALSE(ec);
    auto fromTree = TolvaneProject::FromJSON(tree);
    ASSERT_TRUE(fromTree) << fromTree.error().Message();
    EXPECT_EQ(fromTree->ToJSON(), streamed->ToJSON());
    return;
  }
  ASSERT_FALSE(streamed);
  EXPECT_NE(streamed.error().Message().find(c.error_part), std::string::npos)
      << streamed.error().Message();
  // Texts that Boost cannot parse are only checked against the streaming decoder.
  if (!ec) {
    auto fromTree = TolvaneProject::FromJSON(tree);
    ASSERT_FALSE(fromTree);
    EXPECT_NE(fromTree.error().Message().find(c.error_part), std::string::npos)
        << fromTree.error().Message();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // Test name suffixes may contain only letters, digits and underscores,
                           // so every other character becomes an underscore.
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(SnapshotDecode, ElementsKeepTheirOrderAndAllFields) {
  // ExpectedAfterStore covers every list, optional fields both present and absent, and a negative
  // identifier. Both decoders must reproduce its export exactly.
  TolvaneProject p = ExpectedAfterStore();
  std::string text = p.ToJSON();
  auto streamed = TolvaneProject::Parse(text);
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(streamed->ToJSON(), text);
  auto tree = TolvaneProject::FromJSON(boost::json::parse(text));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->ToJSON(), text);
}

TEST(SnapshotDecode, LongStringsSplitAcrossParserBuffersAreKept) {
  std::string content(100000, 'x');
  // The single 'y' at offset 5000 would show any chunk of the 100,000-character string being
  // dropped or reordered.
  content[5000] = 'y';
  // The 3000-character unknown key appears both at top level and inside the element. It must be
  // skipped even when it spans buffers.
  std::string key(3000, 'k');
  std::string text = R"({")" + key + R"(":"ignored","memos":[{")" + key + R"(":"x","id":1,"content":")" +
                     content + R"(","author":"\u00e9\u003c"}]})";
  auto p = TolvaneProject::Parse(text);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->Memos->size(), 1u);
  EXPECT_EQ(p->Memos->at(0).Content, content);
  EXPECT_EQ(p->Memos->at(0).Author, "\xc3\xa9<");
}

}  // namespace
}  // namespace snapshot_test
