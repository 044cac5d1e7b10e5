/*
 * Checks the model record types three ways: the table metadata each type declares (table name,
 * stored columns in order, primary key), the JSON each type writes and reads, and how each type is
 * stored and read back through the storage mapper on every database engine the fixture offers. The
 * JSON cases compare whole strings, so key order matters, and so does null versus empty output.
 * The storage tests run on a freshly migrated schema. They add a v_highlight view that joins each
 * highlight to its brenk, and that join is where a highlight's color comes from when it is read.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "json/writer.hpp"
#include "models/types/records.hpp"
#include "storage/mapper.hpp"
#include "storage/test_db.hpp"
#include "support/time.hpp"

namespace {

using namespace models::types;

using testdb::MakeTime;

// Serializes any record that has a WriteJSON(json::Writer&) member and returns the writer's text,
// so each case can compare one complete string.
template <class R>
std::string ToJSON(const R& rec) {
  json::Writer w;
  rec.WriteJSON(w);
  return w.Take();
}

// --- descriptions ---

struct TableCase {
  std::string_view table;
  // Metadata from the record's Schema(). Its name must equal table, and its columns are filtered
  // down to the stored ones before they are compared.
  const storage::TableMeta* meta;
  std::vector<std::string> columns;  // stored columns in order
  std::string key;                   // empty: no primary key
};

// Walks cases in step with names through the counter i, so the two arrays must keep the same
// length and order. Adding a record means adding an entry to both.
TEST(RecordTables, NamesColumnsAndKeys) {
  const TableCase cases[] = {
      {ChatMessage::TableName(), &ChatMessage::Schema().Meta(), {"id", "author", "message", "timestamp"}, "id"},
      {Group::TableName(), &Group::Schema().Meta(), {"level", "levelDescription"}, "level"},
      {GroupBrenk::TableName(), &GroupBrenk::Schema().Meta(), {"id", "level", "brenkId"}, "id"},
      {Highlight::TableName(), &Highlight::Schema().Meta(),
       {"highlightId", "author", "questionId", "brenkId", "sourceId", "start", "length", "timestamp"}, "highlightId"},
      {Memo::TableName(), &Memo::Schema().Meta(),
       {"memoId", "author", "content", "questionId", "sourceId", "start", "length", "timestamp"}, "memoId"},
      {Preference::TableName(), &Preference::Schema().Meta(), {"key", "value"}, ""},
      {Question::TableName(), &Question::Schema().Meta(), {"questionId", "question", "questionOrder"}, "questionId"},
      {QuestionAnswer::TableName(), &QuestionAnswer::Schema().Meta(),
       {"answerId", "answer", "author", "questionId", "sourceId", "timestamp"}, "answerId"},
      {Brenk::TableName(), &Brenk::Schema().Meta(),
       {"brenkId", "author", "color", "description", "parentBrenkId", "title", "x", "y", "timestamp"}, "brenkId"},
      {BrenkShortcutKey::TableName(), &BrenkShortcutKey::Schema().Meta(), {"shortcutKey", "brenkId"}, ""},
      {Source::TableName(), &Source::Schema().Meta(), {"sourceId", "author", "icon", "title", "timestamp"}, "sourceId"},
      {SourceMetadata::TableName(), &SourceMetadata::Schema().Meta(),
       {"metadataId", "author", "keyId", "sourceId", "valueId", "timestamp"}, "metadataId"},
      {SourceMetadataKey::TableName(), &SourceMetadataKey::Schema().Meta(),
       {"keyId", "key", "multipleChoice", "sortValuesAlphabetically"}, "keyId"},
      {SourceMetadataValue::TableName(), &SourceMetadataValue::Schema().Meta(), {"valueId", "keyId", "value"}, "valueId"},
  };
  // Expected table names, listed in the same order as cases.
  const char* names[] = {"tbl_chat", "tbl_level", "tbl_level_brenk", "tbl_highlight", "tbl_memo",
                         "tbl_preference", "tbl_question", "tbl_question_answer", "tbl_brenk",
                         "tbl_brenk_shortcut_key", "tbl_source", "tbl_source_metadata",
                         "tbl_source_metadata_key", "tbl_source_metadata_value"};
  std::size_t i = 0;
  for (const TableCase& c : cases) {
    EXPECT_EQ(c.table, names[i++]);
    EXPECT_EQ(c.meta->name, c.table);
    std::vector<std::string> stored;
    // Columns for which IsStored() is false are dropped, so each expected list names only what the
    // table keeps, in declared order.
    for (const auto& col : c.meta->columns) {
      if (col.IsStored()) stored.push_back(col.name);
    }
    EXPECT_EQ(stored, c.columns) << c.table;
    // An empty expected key means the table has no primary key, which the metadata marks as -1.
    // Here that holds for Preference and BrenkShortcutKey.
    if (c.key.empty()) {
      EXPECT_EQ(c.meta->primary_key, -1) << c.table;
    } else {
      // ASSERT rather than EXPECT, so a negative index is never cast and used to index columns.
      ASSERT_GE(c.meta->primary_key, 0) << c.table;
      EXPECT_EQ(c.meta->columns[static_cast<std::size_t>(c.meta->primary_key)].name, c.key);
    }
  }
}

// --- JSON ---

TEST(RecordJSON, FieldsInDeclaredOrderUnderTheirKeys) {
  // The aggregate order follows the declared fields: id, author, questionId, brenkId, sourceId,
  // start, length, timestamp, color. This matches the key order expected in the first case below.
  Highlight h{7, "ann", 1, 2, 3, 4, 5, MakeTime(1714551630, 500000000, 7200), "#fff"};
  // Default-constructed records show the zero forms: empty strings and zero numbers are written as
  // values, the zero time gets its fixed text, and optional fields such as content and description
  // are written as null.
  Memo memo;
  memo.ID = 1;
  Brenk brenk;
  brenk.ID = 2;
  brenk.ParentBrenkID = -1;
  brenk.Title = "t";
  // A copy whose Highlights holds an empty vector rather than nothing; the output tells the two
  // apart as [] versus null.
  Brenk with_highlights = brenk;
  with_highlights.Highlights = std::vector<Highlight>{};
  SourceMetadataKey key;
  key.ID = 3;
  key.MultipleChoice = false;
  SourceMetadataKey key_overview = key;
  // metadata_overview is written only once the list has an entry; the plain key case shows no such
  // key.
  key_overview.MetadataOverview.push_back(SourceMetadataOverview{0.5, 2, 4, 3, "x", 0.25, 1});
  QuestionAnswer answer;
  // Question is not a column of tbl_question_answer but is still written to JSON, so only the tail
  // starting at its key is compared.
  answer.Question = "why?";
  GroupBrenk gb{1, 2, 3};
  Group group{4, "g"};
  // SourceCodedLength writes its length under the snake-case key coded_length, which the last case
  // pins down.
  SourceCodedLength coded{9, 12};

  // Each pair is (written, expected). The two substr cases compare only the tail from a given key,
  // so fields before that key go unchecked there.
  const std::pair<std::string, std::string> cases[] = {
      {ToJSON(h),
       R"({"id":7,"author":"ann","questionId":1,"brenkId":2,"sourceId":3,"start":4,"length":5,)"
       R"("timestamp":"2024-05-01T10:20:30.5+02:00","color":"#fff"})"},
      {ToJSON(memo),
       R"({"id":1,"author":"","content":null,"questionId":0,"sourceId":0,"start":0,"length":0,)"
       R"("timestamp":"0001-01-01T00:00:00Z"})"},
      {ToJSON(brenk),
       R"({"id":2,"author":"","color":"","description":null,"parentBrenkId":-1,"title":"t","x":0,)"
       R"("y":0,"timestamp":"0001-01-01T00:00:00Z","highlights":null})"},
      {ToJSON(with_highlights).substr(ToJSON(with_highlights).find("\"highlights\"")), R"("highlights":[]})"},
      {ToJSON(key), R"({"id":3,"key":"","multipleChoice":false,"sortValuesAlphabetically":null})"},
      {ToJSON(key_overview),
       R"({"id":3,"key":"","multipleChoice":false,"sortValuesAlphabetically":null,"metadata_overview":)"
       R"([{"keyFactor":0.5,"keyOccurrences":2,"sourcesCount":4,"sourcesOccurrences":3,"value":"x",)"
       R"("valueFactor":0.25,"valueOccurrences":1}]})"},
      {ToJSON(answer).substr(ToJSON(answer).find("\"question\":\"")), R"("question":"why?"})"},
      {ToJSON(gb), R"({"id":1,"groupId":2,"brenkId":3})"},
      {ToJSON(group), R"({"id":4,"description":"g"})"},
      {ToJSON(coded), R"({"id":9,"coded_length":12})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(RecordJSON, ReadingRoundTripsAndRefusesWrongTypes) {
  Highlight h{7, "ann", 1, 2, 3, 4, 5, MakeTime(1714551630, 500000000, 7200), "#fff"};
  // Parses the writer's own output back into a Highlight. Comparing both serializations checks
  // that every field survives the trip, including the fraction and offset of the timestamp.
  auto back = Highlight::FromJSON(boost::json::parse(ToJSON(h)));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(ToJSON(*back), ToJSON(h));

  // Round trip of a brenk carrying a nested highlight list and an empty, not null, description.
  Brenk b;
  b.Highlights = std::vector<Highlight>{h};
  b.Description = "";
  auto bb = Brenk::FromJSON(boost::json::parse(ToJSON(b)));
  ASSERT_TRUE(bb.ok()) << bb.error().Message();
  EXPECT_EQ(ToJSON(*bb), ToJSON(b));

  struct Case {
    const char* json;
    bool ok;
  };
  // Null for a numeric field and unknown keys are accepted. Refused: a quoted number, a fraction,
  // the largest unsigned 64-bit value (it does not fit a signed identifier), a number where a
  // string is due, a time without the T separator and zone, free text as a time, and a top-level
  // array.
  const Case cases[] = {
      {R"({"id":7,"start":null,"unknown":[1]})", true},
      {R"({"id":"7"})", false},
      {R"({"id":7.5})", false},
      {R"({"id":18446744073709551615})", false},
      {R"({"author":3})", false},
      {R"({"timestamp":"yesterday"})", false},
      {R"({"timestamp":"2024-05-01 10:20:30"})", false},
      {R"({"timestamp":"2024-05-01T10:20:30Z"})", true},
      {R"([1,2])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Highlight::FromJSON(boost::json::parse(c.json)).ok(), c.ok) << c.json;
  }
  // A number is not taken as a bool, and an object is not taken as the highlights list.
  EXPECT_FALSE(SourceMetadataKey::FromJSON(boost::json::parse(R"({"multipleChoice":1})")).ok());
  EXPECT_FALSE(Brenk::FromJSON(boost::json::parse(R"({"highlights":{}})")).ok());

  // Content keeps null and the empty string apart: null leaves the optional empty, while an empty
  // string is held as a value.
  auto memo = Memo::FromJSON(boost::json::parse(R"({"content":null})"));
  ASSERT_TRUE(memo.ok());
  EXPECT_FALSE(memo->Content.has_value());
  memo = Memo::FromJSON(boost::json::parse(R"({"content":""})"));
  ASSERT_TRUE(memo.ok());
  EXPECT_EQ(memo->Content, "");
}

// --- storage of the records, both engines ---

class RecordStoreTest : public testdb::EngineTest {
 protected:
  // Skipped engines and a failed base setup return early, so neither the migration nor the view
  // runs without a usable connection.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MigrateAll(Conn()).ok());
    // The view adds color from the joined brenk. Highlight reads take color from here, so a
    // highlight whose brenk is missing cannot be read, as the orphan case shows.
    ASSERT_TRUE(Conn().Exec(
        "CREATE VIEW v_highlight AS SELECT t1.*, t2.color FROM tbl_highlight t1 "
        "INNER JOIN tbl_brenk t2 ON t1.\"brenkId\"=t2.\"brenkId\"").ok());
  }
};

TEST_P(RecordStoreTest, MigrationCreatesTheFourteenTablesOnceAndKeepsPreferencesUnkeyed) {
  // Counts base tables whose names begin with tbl_. The underscore is escaped because LIKE
  // otherwise treats it as any single character.
  auto n = Conn().QueryScalar(
      IsSQLite() ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'tbl\\_%' ESCAPE '\\'"
                 : "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() "
                   "AND table_type = 'BASE TABLE' AND table_name LIKE 'tbl\\_%'");
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(n->AsInt(), 14);
  // A second migration must succeed without creating or failing on the existing tables.
  EXPECT_TRUE(MigrateAll(Conn()).ok());  // again: nothing to do
  // Both unkeyed tables accept duplicate rows, showing that neither has a primary key or unique
  // constraint on these columns.
  ASSERT_TRUE(storage::InsertMany(Conn(), std::vector<Preference>{{"k", "1"}, {"k", "2"}}).ok());
  ASSERT_TRUE(storage::InsertMany(Conn(), std::vector<BrenkShortcutKey>{{"F1", 1}, {"F1", 2}}).ok());
  EXPECT_EQ(*storage::Count<Preference>(Conn(), storage::Where{{"key", "k"}}), 2);
  EXPECT_EQ(*storage::Count<BrenkShortcutKey>(Conn()), 2);
}

TEST_P(RecordStoreTest, HighlightCreateOrUpdateReadAndDelete) {
  Brenk brenk;
  brenk.ID = 2;
  brenk.Color = "#abcdef";
  // The brenk must exist first, because the color seen in reads comes from it through v_highlight.
  ASSERT_TRUE(storage::Insert(Conn(), brenk).ok());

  // The color passed in is dropped, since tbl_highlight has no color column. The stored time is
  // the store's own time at write, not the one given.
  Highlight h{5, "ann", 1, 2, 3, 10, 20, MakeTime(1000), "#ignored"};
  ASSERT_TRUE(h.CreateOrUpdate(Conn()).ok());
  EXPECT_EQ(h.Timestamp, MakeTime(1000));  // the record passed in is not changed
  Highlight read;
  ASSERT_TRUE(read.Read(5, Conn()).ok());
  EXPECT_EQ(read.Author, "ann");
  EXPECT_EQ(read.Start, 10);
  EXPECT_EQ(read.Color, "#abcdef");  // from the brenk, never stored
  EXPECT_GT(read.Timestamp.unix_seconds, MakeTime(1000).unix_seconds);
  auto no_color_column = Conn().Exec("SELECT color FROM tbl_highlight");
  EXPECT_FALSE(no_color_column.ok());

  // Empty author and zero start keep the stored values; length changes; time moves on.
  Highlight change;
  change.ID = 5;
  change.Length = 99;
  // Saved so the check below can ensure the new time never goes backwards. Equal seconds are
  // allowed, since both writes may fall within one second.
  const json::Time before = read.Timestamp;
  ASSERT_TRUE(change.CreateOrUpdate(Conn()).ok());
  Highlight again;
  ASSERT_TRUE(again.Read(5, Conn()).ok());
  EXPECT_EQ(again.Author, "ann");
  EXPECT_EQ(again.Start, 10);
  EXPECT_EQ(again.Length, 99);
  EXPECT_FALSE(again.Timestamp.unix_seconds < before.unix_seconds);

  // A negative identifier is stored as given.
  Highlight neg{-3, "bob", 1, 2, 3, 0, 1, {}, ""};
  ASSERT_TRUE(neg.CreateOrUpdate(Conn()).ok());
  EXPECT_TRUE(Highlight{}.Read(-3, Conn()).ok());

  // A highlight whose brenk is missing is in the table but not in the view.
  Highlight orphan{6, "c", 1, 77, 3, 0, 1, {}, ""};
  ASSERT_TRUE(orphan.CreateOrUpdate(Conn()).ok());
  Highlight probe;
  probe.Author = "kept";
  // A failed read leaves its target untouched, so Author still holds the value set before the
  // call.
  auto err = probe.Read(6, Conn());
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error().IsNotFound());
  EXPECT_EQ(probe.Author, "kept");

  Highlight zero;
  // An ID of zero is refused before any delete runs. The count of 3 (highlights 5, -3 and 6) shows
  // nothing was removed.
  auto refused = zero.Delete(Conn());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "highlight deletion failed: ID must be positive");
  EXPECT_EQ(*storage::Count<Highlight>(Conn()), 3);
  Highlight gone;
  // Deleting an ID that has no row is not an error.
  gone.ID = 404;
  EXPECT_TRUE(gone.Delete(Conn()).ok());
  EXPECT_TRUE(again.Delete(Conn()).ok());
  // again carries ID 5, so that row is gone once it is deleted.
  EXPECT_TRUE(storage::IsNotFound(Highlight{}.Read(5, Conn())));
}

// ID zero means a new row with an identifier of its own. Two such creates must give two rows with
// different IDs rather than overwrite one row keyed 0.
TEST_P(RecordStoreTest, HighlightCreateWithZeroIdentifierTouchesNoExistingRow) {
  Highlight first{0, "a", 1, 2, 3, 0, 1, {}, ""};
  ASSERT_TRUE(first.CreateOrUpdate(Conn()).ok());
  Highlight second{0, "b", 1, 2, 3, 0, 1, {}, ""};
  ASSERT_TRUE(second.CreateOrUpdate(Conn()).ok());
  auto all = storage::Find<Highlight>(Conn());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_NE((*all)[0].ID, (*all)[1].ID);
}

TEST_P(RecordStoreTest, ResultRowsAreFilledByColumnName) {
  // Worked totals: ann has 10+5=15 over two rows, the raw row's NULL author becomes [UNKNOWN] with
  // 7, the empty author has 3, and the grand total is 15+7+3=25.
  std::vector<Highlight> hs = {{1, "ann", 1, 1, 1, 0, 10, {}, ""},
                               {2, "ann", 1, 1, 1, 0, 5, {}, ""},
                               {3, "", 1, 1, 1, 0, 3, {}, ""}};
  ASSERT_TRUE(storage::InsertMany(Conn(), hs).ok());
  // Inserted raw so that author stays NULL, unlike row 3, whose author is stored as the empty
  // string.
  ASSERT_TRUE(Conn().Exec("INSERT INTO tbl_highlight (\"highlightId\", length) VALUES (4, 7)").ok());
  // SUM of a bigint is numeric on PostgreSQL; it still reads into the integer fields.
  auto rows = storage::Select<HighlightCoverage>(Conn(), R"(
    SELECT COALESCE(author, '[UNKNOWN]') AS author,
    COALESCE(SUM(length), 0) AS len,
    COALESCE(COUNT(length), 0) AS count,
    (SELECT COALESCE(SUM(length), 0) FROM tbl_highlight) AS "totalLen"
    FROM tbl_highlight
    GROUP BY COALESCE(author, ''), author
    ORDER BY len DESC)");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // Grouping by both COALESCE(author, '') and author keeps the NULL author and the empty author in
  // separate groups. That gives three rows, ordered by len 15, 7, 3.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Author, "ann");
  EXPECT_EQ((*rows)[0].Len, 15);
  EXPECT_EQ((*rows)[0].Count, 2);
  EXPECT_EQ((*rows)[0].TotalLen, 25);
  EXPECT_EQ((*rows)[1].Author, "[UNKNOWN]");
  EXPECT_EQ((*rows)[2].Author, "");
  // BrenkID is not in the select list and keeps its default, so struct fields with no matching
  // column are left alone rather than raising an error.
  EXPECT_EQ((*rows)[2].BrenkID, 0);

  // Count here is a result type whose Count field is filled from the column aliased count.
  auto count = storage::Select<Count>(Conn(), "SELECT COUNT(*) AS count FROM tbl_highlight");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ((*count)[0].Count, 4);
}

TEST_P(RecordStoreTest, EveryRecordRoundTripsThroughItsTable) {
  // Each record is written with Insert and read back by primary key, and the JSON comparison
  // checks all fields at once.
  SourceMetadataKey key;
  key.ID = 1;
  key.Key = "k";
  key.MultipleChoice = true;
  ASSERT_TRUE(storage::Insert(Conn(), key).ok());
  auto k = storage::FindByKey<SourceMetadataKey>(Conn(), 1);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(ToJSON(*k), ToJSON(key));

  Brenk brenk;
  brenk.ID = 9;
  brenk.Description = "";
  brenk.ParentBrenkID = -1;
  brenk.X = -5;
  // A non-zero fraction of a second, to check that sub-second precision survives storage on both
  // engines.
  brenk.Timestamp = MakeTime(1714551630, 250000000);
  ASSERT_TRUE(storage::Insert(Conn(), brenk).ok());
  auto b = storage::FindByKey<Brenk>(Conn(), 9);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Timestamp, brenk.Timestamp);
  b->Timestamp = brenk.Timestamp;  // PostgreSQL shows the instant in its session's zone
  EXPECT_EQ(ToJSON(*b), ToJSON(brenk));

  QuestionAnswer qa;
  qa.ID = 4;
  qa.Answer = "yes";
  // Question is not a stored column of tbl_question_answer, per the column list in the first test,
  // so it reads back empty.
  qa.Question = "not stored";
  ASSERT_TRUE(storage::Insert(Conn(), qa).ok());
  auto a = storage::FindByKey<QuestionAnswer>(Conn(), 4);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Answer, "yes");
  EXPECT_EQ(a->Question, "");
}

// Instantiates the parameterized storage tests for both database engines.
TOLVANE_BOTH_ENGINES(RecordStoreTest);

}  // namespace
