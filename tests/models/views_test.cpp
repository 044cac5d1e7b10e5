/*
 * Checks what each database view returns, on both engines, after rows are put straight into the
 * base tables. ViewsTest adds three helpers on top of the open project database of
 * OpenProjectDBTest. Rows reads any query into a multiset of text rows, so the order the engine
 * returns rows in does not matter. Highlight and Brenk insert rows with fixed authors: 'ann' for
 * highlights and 'bo' for brenks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

#include "project_db.hpp"

namespace models::testing {
namespace {

using Row = std::vector<std::string>;

class ViewsTest : public OpenProjectDBTest {
 protected:
  // All rows of a query, each value as text ("NULL" for NULL), sorted.
  std::multiset<Row> Rows(std::string_view sql) {
    std::multiset<Row> out;
    auto rows = DB().Query(sql);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().Message());
    if (!rows) return out;
    for (std::size_t r = 0; r < rows->Size(); ++r) {
      Row row;
      for (std::size_t c = 0; c < rows->Columns().size(); ++c) {
        const storage::Value& v = rows->At(r, c);
        // NULL is written as the text "NULL", and a value with no text form is written as "?", so
        // that both engines' results compare as plain strings.
        row.push_back(v.IsNull() ? "NULL" : v.AsText().value_or("?"));
      }
      out.insert(row);
    }
    return out;
  }

  void Highlight(int id, int brenk, int source, int question, int start, int length) {
    Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", "
         "\"sourceId\", start, length) VALUES (?, 'ann', ?, ?, ?, ?, ?)",
         {id, question, brenk, source, start, length});
  }
  // A parent of -1 makes a top-level brenk.
  void Brenk(int id, int parent, const char* color = "#000") {
    Exec("INSERT INTO tbl_brenk (\"brenkId\", author, color, \"parentBrenkId\") VALUES (?, 'bo', ?, ?)",
         {id, color, parent});
  }
};

TEST_P(ViewsTest, HighlightCarriesItsBrenkColorAndNeedsTheBrenk) {
  Brenk(1, -1, "#f00");
  Highlight(10, 1, 5, 1, 0, 4);
  Highlight(11, 99, 5, 1, 0, 4);  // brenk missing
  // Highlight 11 is missing, so the view keeps only highlights whose brenk exists.
  EXPECT_EQ(Rows("SELECT \"highlightId\", \"brenkId\", author, start, length, color FROM v_highlight"),
            (std::multiset<Row>{{"10", "1", "ann", "0", "4", "#f00"}}));
}

TEST_P(ViewsTest, HighlightQueryHasOneRowPerGroupAndMetadataCombination) {
  Brenk(1, -1, "#abc");
  Brenk(2, -1);
  Exec("INSERT INTO tbl_source (\"sourceId\", title) VALUES (10, 'Interview'), (20, NULL)");
  Exec("INSERT INTO tbl_level_brenk (id, level, \"brenkId\") VALUES (1, 7, 1), (2, 8, 1)");
  Exec("INSERT INTO tbl_source_metadata_value (\"valueId\", \"keyId\", value) VALUES "
       "(1, 3, 'a'), (2, 3, 'b'), (3, 4, 'c')");
  Exec("INSERT INTO tbl_source_metadata (\"metadataId\", \"keyId\", \"sourceId\", \"valueId\") VALUES "
       "(1, 3, 10, 1), (2, 3, 10, 2), (3, 4, 10, 3)");
  Highlight(100, 1, 10, 1, 0, 4);
  Highlight(101, 2, 20, 1, 0, 4);
  // Highlight 100 gets 2 levels of brenk 1 times 3 metadata rows of source 10, which makes 6 rows:
  // one per pairing.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM v_highlight_query WHERE \"highlightId\" = 100"), 6);
  EXPECT_EQ(Rows("SELECT level, \"keyId\", \"valueId\", value, \"sourceTitle\", color, "
                 "\"highlightAuthor\", \"brenkAuthor\" FROM v_highlight_query WHERE \"highlightId\" = 100"),
            (std::multiset<Row>{{"7", "3", "1", "a", "Interview", "#abc", "ann", "bo"},
                                {"7", "3", "2", "b", "Interview", "#abc", "ann", "bo"},
                                {"7", "4", "3", "c", "Interview", "#abc", "ann", "bo"},
                                {"8", "3", "1", "a", "Interview", "#abc", "ann", "bo"},
                                {"8", "3", "2", "b", "Interview", "#abc", "ann", "bo"},
                                {"8", "4", "3", "c", "Interview", "#abc", "ann", "bo"}}));
  // Brenk 2 has no level, and source 20 has no metadata and a NULL title. Highlight 101 still gets
  // exactly one row, with each of these columns NULL.
  EXPECT_EQ(Rows("SELECT level, \"keyId\", \"valueId\", value, \"sourceTitle\" FROM v_highlight_query "
                 "WHERE \"highlightId\" = 101"),
            (std::multiset<Row>{{"NULL", "NULL", "NULL", "NULL", "NULL"}}));
}

TEST_P(ViewsTest, OverlapPairsMeetingRangesOfOneSourceAndQuestion) {
  Highlight(1, 1, 5, 1, 0, 10);   // A
  Highlight(2, 2, 5, 1, 10, 5);   // B starts where A ends
  Highlight(3, 3, 5, 2, 0, 10);   // other question
  Highlight(4, 4, 6, 1, 0, 10);   // other source
  // Only B gets a row, pointing back at A: it starts at A's end, 0 + 10 = 10. Highlights 3 and 4
  // differ in question or source, so they pair with nothing.
  EXPECT_EQ(Rows("SELECT \"mainHighlightId\", \"highlightId\", \"brenkId\", \"end\" FROM v_highlight_overlap"),
            (std::multiset<Row>{{"2", "1", "1", "10"}}));
}

TEST_P(ViewsTest, MetadataViewsNeedAssignments) {
  Exec("INSERT INTO tbl_source (\"sourceId\") VALUES (10), (20), (30)");
  Exec("INSERT INTO tbl_source_metadata_key (\"keyId\", key) VALUES (1, 'color'), (2, 'size')");
  Exec("INSERT INTO tbl_source_metadata_value (\"valueId\", \"keyId\", value) VALUES "
       "(1, 1, 'red'), (2, 1, 'blue'), (3, 1, 'green'), (4, 2, 'big')");
  // Keys and values with no source assigned give neither view any row.
  EXPECT_TRUE(Rows("SELECT * FROM v_metadata_key_occurrences").empty());
  EXPECT_TRUE(Rows("SELECT * FROM v_metadata_overview").empty());

  Exec("INSERT INTO tbl_source_metadata (\"metadataId\", \"keyId\", \"sourceId\", \"valueId\") VALUES "
       "(1, 1, 10, 1), (2, 1, 20, 1), (3, 1, 20, 2)");
  EXPECT_EQ(Rows("SELECT \"keyId\", key, \"sourcesOccurrences\" FROM v_metadata_key_occurrences"),
            (std::multiset<Row>{{"1", "color", "2"}}));
  // For key 1 the columns work out as follows. sourcesCount is 3, every source. valueOccurrences
  // is red 2, blue 1, green 0. keyOccurrences is 3, the assignments of key 1. sourcesOccurrences
  // is 2, sources 10 and 20. Value 4 of key 2 is left out because key 2 has no assignment.
  EXPECT_EQ(Rows("SELECT \"valueId\", \"keyId\", value, key, \"sourcesCount\", \"valueOccurrences\", "
                 "\"keyOccurrences\", \"sourcesOccurrences\" FROM v_metadata_overview"),
            (std::multiset<Row>{{"1", "1", "red", "color", "3", "2", "3", "2"},
                                {"2", "1", "blue", "color", "3", "1", "3", "2"},
                                {"3", "1", "green", "color", "3", "0", "3", "2"}}));
}

TEST_P(ViewsTest, BrenkHierarchyUnfoldsTwoLevels) {
  Brenk(1, -1);
  Brenk(2, 1);
  Brenk(3, 1);
  Brenk(4, 3);
  Brenk(5, 3);
  Brenk(6, 3);
  // Every brenk heads rows as q0, with its children in q1 and grandchildren in q2. -1 fills a
  // level that has no brenk, so 2 has one row and 1 has one row per grandchild path.
  EXPECT_EQ(Rows("SELECT q0, q1, q2 FROM v_brenk_hierarchy"),
            (std::multiset<Row>{{"1", "2", "-1"},
                                {"1", "3", "4"},
                                {"1", "3", "5"},
                                {"1", "3", "6"},
                                {"2", "-1", "-1"},
                                {"3", "4", "-1"},
                                {"3", "5", "-1"},
                                {"3", "6", "-1"},
                                {"4", "-1", "-1"},
                                {"5", "-1", "-1"},
                                {"6", "-1", "-1"}}));
}

// Each ViewsTest case runs once per engine, named by EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, ViewsTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         EngineName);

}  // namespace
}  // namespace models::testing
