// Raw highlight and memo reads on both engines: source windows (clipping, negative offsets, and
// the same rows as the plain formatted statement wherever that one works), brenk-id lists,
// overlap and highest counts, and the per-source overview.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "models/queries/highlight_queries.hpp"
#include "models/queries/source_metadata_queries.hpp"
#include "project_db.hpp"
#include "storage/mapper.hpp"

namespace models::testing {
namespace {

namespace q = models::queries;

// (id, start, length)
using Row = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

template <class T>
std::vector<Row> Rows(const std::vector<T>& rs) {
  std::vector<Row> out;
  for (const T& r : rs) out.emplace_back(r.ID, r.Start, r.Length);
  return out;
}

// Window rows come in ascending (start, end); among equal ones the database chooses. So the
// order is checked on its own and the rows compared as sorted sets.
template <class T>
std::vector<Row> CheckedWindowRows(const std::vector<T>& rs) {
  for (std::size_t i = 1; i < rs.size(); ++i) {
    auto prev = std::make_pair(rs[i - 1].Start, rs[i - 1].Start + rs[i - 1].Length);
    auto cur = std::make_pair(rs[i].Start, rs[i].Start + rs[i].Length);
    EXPECT_LE(prev, cur) << "rows out of window order at " << i;
  }
  std::vector<Row> out = Rows(rs);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Row> Sorted(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The window statements formatted with decimal numbers, as they were written before the values
// were bound; valid for a non-negative offset only.
std::string FormattedWindow(bool sqlite, bool memo, std::int64_t o, std::int64_t l) {
  std::string os = std::to_string(o), ls = std::to_string(l);
  std::string cols = memo ? "\"memoId\", \"author\", \"content\", \"questionId\", \"sourceId\"" :
                            "\"highlightId\", \"author\", \"questionId\", \"brenkId\", \"sourceId\"";
  std::string tail = memo ? "timestamp" : "timestamp, color";
  std::string from = memo ? "tbl_memo" : "v_highlight";
  std::string mx = sqlite ? "MAX" : "GREATEST", mn = sqlite ? "MIN" : "LEAST";
  std::string start = mx + "(0, t1.start-" + os + ")";
  std::string end = mn + "(t1.start+t1.length-" + os + ", " + ls + ")";
  std::string sql = "SELECT " + cols + ", offset_start AS start, offset_length AS length, " + tail +
                    " FROM ( SELECT t1.*, " + start + " AS offset_start, " + end + " AS offset_end, " +
                    end + "-" + start + " AS offset_length FROM " + from +
                    " AS t1 WHERE t1.\"sourceId\"=? AND t1.\"questionId\"=? ";
  if (sqlite) {
    sql += "AND offset_start >= 0 AND offset_end > offset_start AND offset_start < (" + os + "+" + ls +
           ") ORDER BY offset_start, offset_end)";
  } else {
    sql += "AND " + start + " >= 0 AND " + end + " > " + start + " AND " + start + " < (" + os + "+" +
           ls + ") ORDER BY offset_start, offset_end) AS a";
  }
  return sql;
}

class HighlightQueriesTest : public OpenProjectDBTest {
 protected:
  void Brenks() {
    Exec("INSERT INTO tbl_brenk (\"brenkId\", author, color, \"parentBrenkId\", x, y) VALUES "
         "(1, 'ann', '#111', -1, 0, 0), (2, 'ann', '#222', -1, 0, 0), (3, 'bob', '#333', -1, 0, 0)");
  }

  struct H {
    int id, brenk, source, question, start, length;
  };
  void Highlights(std::initializer_list<H> hs) {
    for (const H& h : hs) {
      Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", "
           "start, length, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, '2023-05-30 12:00:00+00:00')",
           {h.id, h.id % 2 ? "ann" : "bob", h.question, h.brenk, h.source, h.start, h.length});
    }
  }

  // Source 1 under question 1 unless said otherwise. Brenk 99 does not exist.
  void SeedWindow() {
    Brenks();
    Highlights({
        {1, 1, 1, 1, 90, 20},    // over the left edge of [100, 150)
        {2, 1, 1, 1, 140, 30},   // over the right edge
        {3, 2, 1, 1, 150, 10},   // starts at the end
        {4, 2, 1, 1, 80, 20},    // ends at the start
        {5, 1, 1, 1, 120, 0},    // length 0
        {6, 1, 1, 2, 100, 10},   // other question
        {7, 1, 2, 1, 100, 10},   // other source
        {8, 99, 1, 1, 110, 5},   // brenk gone
        {9, 2, 1, 1, 100, 50},   // exactly the window
        {10, 3, 1, 1, 95, 100},  // over both edges: ties with 9
        {11, 2, 1, 1, 110, 5},   // inside
        {12, 3, 1, 1, 110, 5},   // ties with 11
        {13, 1, 1, 1, 0, 5},     // near the source start
        {14, 1, 1, 1, 25, 10},
        {15, 1, 1, 1, 35, 10},
    });
    struct M {
      int id, source, question, start, length;
      storage::Value content;
    };
    const M ms[] = {
        {1, 1, 1, 90, 20, "left"}, {2, 1, 1, 140, 30, nullptr}, {3, 1, 1, 120, 0, "empty"},
        {4, 1, 2, 100, 10, "q2"},  {5, 2, 1, 100, 10, "s2"},    {6, 1, 1, 0, 5, "head"},
        {7, 1, 1, 25, 10, "mid"},  {8, 1, 1, 35, 10, "late"},   {9, 1, 1, 110, 5, "it's"},
    };
    for (const M& m : ms) {
      Exec("INSERT INTO tbl_memo (\"memoId\", author, content, \"questionId\", \"sourceId\", start, length, "
           "timestamp) VALUES (?, 'cy', ?, ?, ?, ?, ?, '2023-05-30 12:00:00+00:00')",
           {m.id, m.content, m.question, m.source, m.start, m.length});
    }
  }

  std::vector<types::Highlight> Window(std::int64_t source, std::int64_t question, std::int64_t o, std::int64_t l) {
    return q::HighlightListWithOffset(DB(), Main().IsOffline(), {source, question, o, l});
  }
};

TEST_P(HighlightQueriesTest, WindowClipsAtBothEdgesAndKeepsOnlyItsSourceAndQuestion) {
  SeedWindow();
  struct Case {
    const char* name;
    std::int64_t source, question, offset, length;
    std::vector<Row> want;
  };
  const Case cases[] = {
      {"edges", 1, 1, 100, 50, {{1, 0, 10}, {2, 40, 10}, {9, 0, 50}, {10, 0, 50}, {11, 10, 5}, {12, 10, 5}}},
      {"source start", 1, 1, 0, 30, {{13, 0, 5}, {14, 25, 5}}},
      {"other question", 1, 2, 100, 50, {{6, 0, 10}}},
      {"other source", 2, 1, 0, 1000, {{7, 100, 10}}},
      {"empty window", 1, 1, 100, 0, {}},
      {"nothing there", 3, 1, 0, 1000, {}},
      // The relative start must stay below offset + length: 15 starts at 45 and is dropped.
      {"negative offset", 1, 1, -10, 50, {{13, 10, 5}, {14, 35, 10}}},
      {"negative offset, wide", 1, 1, -5, 1000,
       {{1, 95, 20}, {2, 145, 30}, {3, 155, 10}, {4, 85, 20}, {9, 105, 50}, {10, 100, 100},
        {11, 115, 5}, {12, 115, 5}, {13, 5, 5}, {14, 30, 10}, {15, 40, 10}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(CheckedWindowRows(Window(tc.source, tc.question, tc.offset, tc.length)), Sorted(tc.want));
  }
}

TEST_P(HighlightQueriesTest, WindowRowsKeepTheirOtherColumns) {
  SeedWindow();
  auto rows = Window(1, 1, 100, 50);
  auto it = std::find_if(rows.begin(), rows.end(), [](const types::Highlight& h) { return h.ID == 2; });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->Author, "bob");
  EXPECT_EQ(it->BrenkID, 1);
  EXPECT_EQ(it->SourceID, 1);
  EXPECT_EQ(it->QuestionID, 1);
  EXPECT_EQ(it->Color, "#111");
  EXPECT_EQ(it->Timestamp.unix_seconds, 1685448000);
}

TEST_P(HighlightQueriesTest, MemoWindowKeepsContent) {
  SeedWindow();
  auto memos = q::MemoListWithOffset(DB(), Main().IsOffline(), {1, 1, 100, 50});
  EXPECT_EQ(CheckedWindowRows(memos), Sorted({{1, 0, 10}, {2, 40, 10}, {9, 10, 5}}));
  for (const types::Memo& m : memos) {
    EXPECT_EQ(m.Author, "cy");
    if (m.ID == 1) { EXPECT_EQ(m.Content, std::optional<std::string>("left")); }
    if (m.ID == 2) { EXPECT_EQ(m.Content, std::nullopt); }
    if (m.ID == 9) { EXPECT_EQ(m.Content, std::optional<std::string>("it's")); }
  }
  EXPECT_EQ(CheckedWindowRows(q::MemoListWithOffset(DB(), Main().IsOffline(), {1, 1, -10, 50})),
            Sorted({{6, 10, 5}, {7, 35, 10}}));
}

// Wherever the formatted statement works (offsets from 0 up), the bound one gives its rows.
TEST_P(HighlightQueriesTest, WindowMatchesTheFormattedStatement) {
  SeedWindow();
  for (bool memo : {false, true}) {
    for (std::int64_t source : {1, 2}) {
      for (std::int64_t question : {1, 2}) {
        for (std::int64_t o : {0, 30, 90, 100, 110, 145, 150}) {
          for (std::int64_t l : {0, 1, 5, 10, 50, 1000}) {
            SCOPED_TRACE(::testing::Message() << "memo " << memo << " source " << source << " question "
                                            << question << " window " << o << "+" << l);
            std::string sql = FormattedWindow(IsSQLite(), memo, o, l);
            q::SourceWindow w{source, question, o, l};
            if (memo) {
              auto want = storage::Select<types::Memo>(DB(), sql, {source, question});
              ASSERT_TRUE(want) << want.error().Message();
              EXPECT_EQ(CheckedWindowRows(q::MemoListWithOffset(DB(), IsSQLite(), w)), CheckedWindowRows(*want));
            } else {
              auto want = storage::Select<types::Highlight>(DB(), sql, {source, question});
              ASSERT_TRUE(want) << want.error().Message();
              EXPECT_EQ(CheckedWindowRows(q::HighlightListWithOffset(DB(), IsSQLite(), w)),
                        CheckedWindowRows(*want));
            }
          }
        }
      }
    }
  }
}

TEST(BrenkIDTextTest, OnlyListsOfIntegers) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::int64_t>> want;
  };
  const Case cases[] = {
      {"1", std::vector<std::int64_t>{1}},
      {" 1 ,\t2,3 ", std::vector<std::int64_t>{1, 2, 3}},
      {"-4,+5", std::vector<std::int64_t>{-4, 5}},
      {"9223372036854775807", std::vector<std::int64_t>{9223372036854775807}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1,", std::nullopt},
      {",1", std::nullopt},
      {"1,,2", std::nullopt},
      {"1, ,2", std::nullopt},
      {"'1'", std::nullopt},
      {"1 2", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1) OR (1=1", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(q::ParseBrenkIDs(tc.text), tc.want);
  }
}

TEST_P(HighlightQueriesTest, BySourceQuestionAndBrenks) {
  SeedWindow();
  auto ids = [&](std::int64_t source, std::int64_t question, std::vector<std::int64_t> brenks) {
    std::vector<std::int64_t> out;
    for (const types::Highlight& h : q::HighlightListBySourceQuestionAndBrenks(DB(), source, question, brenks)) {
      out.push_back(h.ID);
      EXPECT_EQ(h.Color, "#" + std::string(3, static_cast<char>('0' + h.BrenkID)));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(1, 1, {3}), (std::vector<std::int64_t>{10, 12}));
  EXPECT_EQ(ids(1, 1, {2, 3}), (std::vector<std::int64_t>{3, 4, 9, 10, 11, 12}));
  EXPECT_EQ(ids(1, 2, {1}), (std::vector<std::int64_t>{6}));
  EXPECT_EQ(ids(2, 1, {1, 2}), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(ids(1, 1, {99}), (std::vector<std::int64_t>{})) << "a highlight whose brenk is gone";
  EXPECT_EQ(ids(1, 1, {}), (std::vector<std::int64_t>{}));
}

// The brenk-id lists are bound as one value (a fixed statement text, so that a handle does not
// keep a prepared statement per list); on random projects and lists both reads give the rows of
// the statements that wrote the list into their text.
TEST_P(HighlightQueriesTest, BoundBrenkListsGiveTheWrittenListsRows) {
  std::mt19937 rng(19);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string sql = "INSERT INTO tbl_brenk (\"brenkId\", author, color, \"parentBrenkId\", x, y) VALUES ";
  for (int b = 1; b <= 12; ++b) sql += (b > 1 ? ", (" : "(") + std::to_string(b) + ", 'a', '#" + std::to_string(b) + "', -1, 0, 0)";
  Exec(sql);
  Exec("INSERT INTO tbl_source (\"sourceId\", title) VALUES (1, 's1'), (2, 's2'), (3, 's3'), (4, 's4')");
  Exec("INSERT INTO tbl_source_metadata_key (\"keyId\", key) VALUES (1, 'k1'), (2, 'k2')");
  Exec("INSERT INTO tbl_source_metadata_value (\"valueId\", \"keyId\", value) VALUES "
       "(1, 1, 'x'), (2, 1, 'y'), (3, 2, 'z'), (4, 2, 'x')");
  Exec("INSERT INTO tbl_source_metadata (\"metadataId\", \"keyId\", \"sourceId\", \"valueId\") VALUES "
       "(1, 1, 1, 1), (2, 1, 2, 2), (3, 2, 2, 3), (4, 2, 3, 4), (5, 1, 3, 1), (6, 2, 1, 3)");
  sql = "INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, length) VALUES ";
  for (int h = 1; h <= 400; ++h) {
    sql += (h > 1 ? ", (" : "(") + std::to_string(h) + ", 'a', " + std::to_string(pick(1, 3)) + ", " +
           std::to_string(pick(1, 14)) + ", " + std::to_string(pick(1, 4)) + ", " + std::to_string(pick(0, 99)) +
           ", " + std::to_string(pick(0, 9)) + ")";
  }
  Exec(sql);

  for (int round = 0; round < 60; ++round) {
    std::vector<std::int64_t> brenks;
    for (int n = pick(1, 8); n > 0; --n) brenks.push_back(pick(-1, 15));
    if (round == 0) {
      brenks.clear();
      for (int b = 0; b < 20000; ++b) brenks.push_back(b % 14);  // a long list with repeats
    }
    const std::string in = q::IntegerList(brenks);
    SCOPED_TRACE(in.substr(0, 60));
    const std::int64_t source = pick(1, 4), question = pick(1, 3), key = pick(1, 3);

    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>> got, want;
    for (const auto& h : q::HighlightListBySourceQuestionAndBrenks(DB(), source, question, brenks)) {
      got.emplace_back(h.ID, h.Start, h.Length, h.Color);
    }
    auto written = storage::Select<types::Highlight>(
        DB(),
        "SELECT * FROM v_highlight WHERE \"sourceId\"=? AND \"questionId\"=? AND \"brenkId\" IN (" + in +
            ") ORDER BY \"sourceId\", \"questionId\"",
        {source, question});
    ASSERT_TRUE(written);
    for (const auto& h : *written) want.emplace_back(h.ID, h.Start, h.Length, h.Color);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> mgot, mwant;
    for (const auto& r : q::SourceMetadataOverviewForKeyAndBrenksID(DB(), key, brenks)) {
      mgot.emplace_back(r.Value, r.ValueOccurrences, r.SourcesOccurences);
    }
    auto mwritten = storage::Select<types::SourceMetadataExtended>(
        DB(),
        "WITH a AS MATERIALIZED (SELECT \"highlightId\", \"brenkId\", \"sourceId\"\n"
        "FROM tbl_highlight WHERE \"brenkId\" IN (" + in + "))\n"
        "SELECT\n"
        "COUNT(\"highlightId\") AS \"valueOccurrences\", value, \"sourcesOccurrences\"\n"
        "FROM tbl_source_metadata_value,\n"
        "( SELECT COUNT(\"highlightId\") AS \"sourcesOccurrences\" FROM a) AS so,\n"
        "( SELECT * FROM tbl_source_metadata, a\n"
        "WHERE\n"
        "a.\"sourceId\" = tbl_source_metadata.\"sourceId\" AND \"keyId\" = ?\n"
        ") AS b\n"
        "WHERE tbl_source_metadata_value.\"valueId\" = b.\"valueId\"\n"
        "GROUP BY value, \"sourcesOccurrences\"",
        {key});
    ASSERT_TRUE(mwritten);
    for (const auto& r : *mwritten) mwant.emplace_back(r.Value, r.ValueOccurrences, r.SourcesOccurences);
    std::sort(mgot.begin(), mgot.end());
    std::sort(mwant.begin(), mwant.end());
    EXPECT_EQ(mgot, mwant);
    if (round == 0) {
      EXPECT_FALSE(got.empty() || mgot.empty());
    }
  }
}

class CountsTest : public HighlightQueriesTest {
 protected:
  // Brenk 1: three ranges and one of length 0; brenk 2 touches brenk 1's first two ranges;
  // brenk 3 covers brenk 1's three ranges and brenk 2's, and has ranges under another question
  // and in another source; brenk 99 (gone) covers them all.
  void SeedCounts() {
    Brenks();
    Highlights({
        {1, 1, 1, 1, 0, 10}, {2, 1, 1, 1, 20, 10}, {3, 1, 1, 1, 40, 10}, {4, 1, 1, 1, 60, 0},
        {5, 2, 1, 1, 10, 10},
        {6, 3, 1, 1, 5, 40}, {7, 3, 1, 2, 0, 100}, {8, 3, 2, 1, 0, 100},
        {9, 99, 1, 1, 0, 100},
    });
  }
};

TEST_P(CountsTest, OverlapCountPairs) {
  SeedCounts();
  struct Case {
    std::int64_t b1, b2, want;
  };
  const Case cases[] = {
      {1, 2, 0}, {2, 1, 0},  // touching only
      {1, 3, 3}, {3, 1, 3},  // one range over three
      {2, 3, 1}, {3, 2, 1},
      {1, 1, 3},             // each range with itself; length 0 pairs with nothing
      {3, 3, 3},             // other question and source still pair with themselves
      {1, 99, 4}, {99, 1, 4},  // the table, not the view; a length 0 inside a range pairs
      {1, 42, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.b1 << " with " << tc.b2);
    EXPECT_EQ(q::HighlightOverlapCount(DB(), tc.b1, tc.b2), tc.want);
  }
}

// The pairs are counted by sorting instead of the statement's join (minutes for a hundred
// thousand mutually overlapping highlights): on random projects with negative, empty and unknown
// lengths, unknown places and one brenk on both sides, the count is the statement's, also where
// values make it fall back to the statement (a fraction, an end beyond 64 bits).
TEST_P(CountsTest, OverlapCountIsThePairJoinsOnRandomProjects) {
  std::mt19937 gen(19);
  for (int project = 0; project < 6; ++project) {
    SCOPED_TRACE(project);
    Exec("DELETE FROM tbl_highlight");
    std::uniform_int_distribution<std::int64_t> brenk(1, 6), source(1, 3), question(1, 2), start(-5, 40),
        length(project % 2 ? -6 : 0, 15);
    storage::Values args;
    std::string sql =
        "INSERT INTO tbl_highlight (\"highlightId\", author, \"brenkId\", \"sourceId\", \"questionId\", start, length) "
        "VALUES ";
    for (int i = 1; i <= 100 + 40 * project; ++i) {
      sql += i > 1 ? ", (?, 'ann', ?, ?, ?, ?, ?)" : "(?, 'ann', ?, ?, ?, ?, ?)";
      for (std::int64_t v : {std::int64_t{i}, brenk(gen), source(gen), question(gen), start(gen), length(gen)})
        args.emplace_back(v);
    }
    Exec(sql, args);
    Exec("UPDATE tbl_highlight SET length = NULL WHERE \"highlightId\" % 19 = 0");
    Exec("UPDATE tbl_highlight SET start = NULL WHERE \"highlightId\" % 29 = 0");
    Exec("UPDATE tbl_highlight SET \"sourceId\" = NULL WHERE \"highlightId\" % 31 = 0");
    if (project == 4) Exec("UPDATE tbl_highlight SET start = 9223372036854775800 WHERE \"highlightId\" % 37 = 0");
    if (project == 5 && IsSQLite()) Exec("UPDATE tbl_highlight SET length = 2.5 WHERE \"highlightId\" % 37 = 0");
    int nonzero = 0;
    for (std::int64_t b1 = 0; b1 <= 7; ++b1) {
      for (std::int64_t b2 = 0; b2 <= 7; ++b2) {
        std::int64_t want = q::HighlightOverlapCountStatement(DB(), b1, b2);
        EXPECT_EQ(q::HighlightOverlapCount(DB(), b1, b2), want) << b1 << " with " << b2;
        nonzero += want > 0;
      }
    }
    if (project != 4) {  // an end beyond 64 bits fails PostgreSQL's statement
      EXPECT_GT(nonzero, 20);
    }
  }
}

TEST_P(CountsTest, MaxHighlightsCount) {
  EXPECT_EQ(q::MaxHighlightsCount(DB()), 0);
  SeedCounts();
  EXPECT_EQ(q::MaxHighlightsCount(DB()), 4);
  Highlights({{20, 99, 1, 1, 0, 1}, {21, 99, 1, 1, 0, 1}, {22, 99, 1, 1, 0, 1}, {23, 99, 1, 1, 0, 1}});
  EXPECT_EQ(q::MaxHighlightsCount(DB()), 5) << "a brenk that is gone counts too";
}

TEST_P(CountsTest, OverviewPerSourceCountsDistinctHighlights) {
  SeedCounts();
  Exec("INSERT INTO tbl_source (\"sourceId\", author, icon, title) VALUES (1, 'ann', 'doc', 'one'), "
       "(2, 'ann', 'doc', 'two')");
  // Brenk 3 in two groups, source 1 with three metadata values: v_highlight_query repeats its rows.
  Exec("INSERT INTO tbl_level_brenk (id, level, \"brenkId\") VALUES (1, 1, 3), (2, 2, 3)");
  Exec("INSERT INTO tbl_source_metadata (\"metadataId\", author, \"keyId\", \"sourceId\", \"valueId\") VALUES "
       "(1, 'ann', 4, 1, 40), (2, 'ann', 4, 1, 41), (3, 'ann', 5, 1, 50)");
  using O = std::tuple<std::string, std::int64_t, std::int64_t>;
  auto overview = [&](std::int64_t brenk) {
    std::vector<O> out;
    for (const types::HighlightOverview& o : q::HighlightsOverviewPerSourceForBrenk(DB(), brenk))
      out.emplace_back(o.SourceTitle, o.BrenkHighlights, o.SourceHighlights);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(overview(3), (std::vector<O>{{"one", 2, 8}, {"two", 1, 1}}));
  EXPECT_EQ(overview(1), (std::vector<O>{{"one", 4, 8}}));
  EXPECT_EQ(overview(42), (std::vector<O>{}));
}

// The per-source overview counts rows of tbl_highlight instead of distinct highlights of
// v_highlight_query; on a project where the view repeats rows (groups, metadata), titles tie,
// a source row is missing and a highlight has no source, both give the same rows.
TEST_P(CountsTest, OverviewMatchesTheViewStatement) {
  SeedCounts();
  Highlights({{30, 1, 3, 1, 0, 10}, {31, 1, 3, 2, 5, 10}, {32, 2, 3, 1, 0, 10}, {33, 1, 4, 1, 0, 1},
              {34, 2, 4, 3, 0, 1}, {35, 3, 5, 1, 0, 1}});
  Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, "
       "length, timestamp) VALUES (40, 'ann', 1, 1, NULL, 0, 3, '2023-05-30 12:00:00+00:00')");
  // Source 5 has no row; 3 and 4 share a title.
  Exec("INSERT INTO tbl_source (\"sourceId\", author, icon, title) VALUES (1, 'ann', 'doc', 'one'), "
       "(2, 'ann', 'doc', 'two'), (3, 'ann', 'doc', 'same'), (4, 'ann', 'doc', 'same')");
  Exec("INSERT INTO tbl_level_brenk (id, level, \"brenkId\") VALUES (1, 1, 1), (2, 2, 1), (3, 1, 3), (4, 3, 1)");
  Exec("INSERT INTO tbl_source_metadata (\"metadataId\", author, \"keyId\", \"sourceId\", \"valueId\") VALUES "
       "(1, 'ann', 4, 1, 40), (2, 'ann', 4, 1, 41), (3, 'ann', 5, 3, 50), (4, 'ann', 5, 4, 50), (5, 'ann', 6, 5, 60)");
  const std::string_view viewStatement =
      "SELECT COUNT(DISTINCT \"highlightId\") AS \"brenkHighlights\", "
      "(SELECT COUNT(DISTINCT \"highlightId\") FROM v_highlight_query WHERE \"sourceId\"=t1.\"sourceId\") "
      "AS \"sourceHighlights\", \"sourceTitle\" "
      "FROM v_highlight_query AS t1 WHERE \"brenkId\" = ? GROUP BY t1.\"sourceId\", \"sourceTitle\"";
  using O = std::tuple<std::string, std::int64_t, std::int64_t>;
  auto tuples = [](const std::vector<types::HighlightOverview>& rows) {
    std::vector<O> out;
    for (const types::HighlightOverview& o : rows) out.emplace_back(o.SourceTitle, o.BrenkHighlights, o.SourceHighlights);
    std::sort(out.begin(), out.end());
    return out;
  };
  for (std::int64_t brenk : {1, 2, 3, 99, 42}) {
    SCOPED_TRACE(brenk);
    auto want = storage::Select<types::HighlightOverview>(DB(), viewStatement, {brenk});
    ASSERT_TRUE(want) << want.error().Message();
    auto got = q::HighlightsOverviewPerSourceForBrenk(DB(), brenk);
    EXPECT_EQ(tuples(got), tuples(*want));
    if (brenk == 1) {
      EXPECT_EQ(got.size(), 4u) << "sources 1, 3 and 4, and the highlight without a source";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, HighlightQueriesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, CountsTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace models::testing
