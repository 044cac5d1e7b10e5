#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "json/time.hpp"
#include "models/types/analysis.hpp"
#include "storage/mapper.hpp"
#include "project_db.hpp"

namespace models::testing {
namespace {

using types::HighlightCoverage;

// (brenkId, author, len, totalLen, count)
using Coverage = std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t, std::int64_t>;

std::vector<Coverage> Tuples(const std::vector<HighlightCoverage>& rows) {
  std::vector<Coverage> out;
  for (const HighlightCoverage& c : rows) out.emplace_back(c.BrenkID, c.Author, c.Len, c.TotalLen, c.Count);
  return out;
}

std::vector<Coverage> SortedTuples(const std::vector<HighlightCoverage>& rows) {
  std::vector<Coverage> out = Tuples(rows);
  std::sort(out.begin(), out.end());
  return out;
}

// The coverage statements as first written: the rewritten ones must give their rows.
constexpr const char* kOriginalByAuthor =
    "SELECT COALESCE(author, '[UNKNOWN]') AS author, COALESCE(SUM(length), 0) AS len, "
    "COALESCE(COUNT(length), 0) AS count, (SELECT COALESCE(SUM(length), 0) FROM tbl_highlight) AS \"totalLen\" "
    "FROM tbl_highlight GROUP BY COALESCE(author, ''), author ORDER BY len DESC";
constexpr const char* kOriginalByBrenk =
    "SELECT t1.\"brenkId\", COALESCE(SUM(t2.length), 0) AS len, COALESCE(COUNT(t2.length), 0) AS count "
    "FROM tbl_brenk AS t1 LEFT JOIN tbl_highlight AS t2 ON t1.\"brenkId\"=t2.\"brenkId\" "
    "GROUP BY t1.\"brenkId\" ORDER BY t1.\"brenkId\"";
constexpr const char* kOriginalByBrenkAndAuthor =
    "SELECT \"brenkId\", COALESCE(author, '[UNKNOWN]') AS author, COALESCE(SUM(length), 0) AS len, "
    "COALESCE(COUNT(*), 0) AS count, (SELECT COALESCE(SUM(length), 0) FROM tbl_highlight AS t2 "
    "WHERE t1.\"brenkId\"=t2.\"brenkId\") AS \"totalLen\" FROM tbl_highlight AS t1 "
    "GROUP BY \"brenkId\", author, COALESCE(author, '') ORDER BY \"brenkId\", len DESC";

std::vector<std::int64_t> SortedIDs(const std::vector<types::Highlight>& hs) {
  std::vector<std::int64_t> out;
  for (const types::Highlight& h : hs) out.push_back(h.ID);
  std::sort(out.begin(), out.end());
  return out;
}

class AnalysisTest : public OpenProjectDBTest {
 protected:
  // The rows of one of the original coverage statements, sorted; none when it fails, which is
  // a test failure unless `mayFail`.
  std::vector<Coverage> OriginalCoverage(const char* sql, bool mayFail) {
    auto rows = storage::Select<HighlightCoverage>(DB(), sql);
    if (!mayFail) {
      EXPECT_TRUE(rows) << sql;
    }
    return rows ? SortedTuples(*rows) : std::vector<Coverage>{};
  }

  // A small project whose figures are worked out by hand in the tests below. Times are near
  // noon UTC so that a server in another zone still sees the same calendar day.
  //
  // brenks 1 (#111, groups 1 and 2), 2 (#222), 3 (#333, no highlights); sources 10 and 20.
  // metadata key 4 "age": values 40 "10", 41 "abc", 42 "3"; key 5 "city": 50 "x", 51 "it's; --";
  // key 6 "unused" without values. Source 10 has 40, 50, 51; source 20 has 41.
  //
  // id author brenk source question start length day
  //  1 ann     1     10     1        0     10     2023-05-30 12:00
  //  2 ann     2     20     1        0      5     2023-05-29
  //  3 NULL    1     20     1       20      7     2023-05-31
  //  4 ""      2     10     1       50      3     2023-05-30 11:00
  //  5 bob    99     20     2        0      2     2023-05-28   (brenk missing)
  //  6 ann     1     10     2       30   NULL     2023-05-30 13:00
  //  7 bob     2     10     1        5     10     2023-06-01   (overlaps 1)
  void Seed() {
    Exec("INSERT INTO tbl_brenk (\"brenkId\", author, color, \"parentBrenkId\", x, y) VALUES "
         "(1, 'ann', '#111', -1, 0, 0), (2, 'ann', '#222', -1, 0, 0), (3, 'bob', '#333', -1, 0, 0)");
    Exec("INSERT INTO tbl_source (\"sourceId\", author, icon, title) VALUES "
         "(10, 'ann', 'doc', 'Interview A'), (20, 'ann', 'doc', 'Interview B')");
    Exec("INSERT INTO tbl_level_brenk (id, level, \"brenkId\") VALUES (1, 1, 1), (2, 2, 1)");
    Exec("INSERT INTO tbl_source_metadata_key (\"keyId\", key) VALUES (4, 'age'), (5, 'city'), (6, 'unused')");
    Exec("INSERT INTO tbl_source_metadata_value (\"valueId\", \"keyId\", value) VALUES "
         "(40, 4, '10'), (41, 4, 'abc'), (42, 4, '3'), (50, 5, 'x'), (51, 5, 'it''s; --')");
    Exec("INSERT INTO tbl_source_metadata (\"metadataId\", author, \"keyId\", \"sourceId\", \"valueId\") VALUES "
         "(1, 'ann', 4, 10, 40), (2, 'ann', 5, 10, 50), (3, 'ann', 5, 10, 51), (4, 'ann', 4, 20, 41)");
    struct H {
      int id;
      storage::Value author;
      int brenk, source, question, start;
      storage::Value length;
      const char* time;
    };
    const H hs[] = {
        {1, "ann", 1, 10, 1, 0, 10, "2023-05-30 12:00:00+00:00"},
        {2, "ann", 2, 20, 1, 0, 5, "2023-05-29 12:00:00+00:00"},
        {3, nullptr, 1, 20, 1, 20, 7, "2023-05-31 12:00:00+00:00"},
        {4, "", 2, 10, 1, 50, 3, "2023-05-30 11:00:00+00:00"},
        {5, "bob", 99, 20, 2, 0, 2, "2023-05-28 12:00:00+00:00"},
        {6, "ann", 1, 10, 2, 30, nullptr, "2023-05-30 13:00:00+00:00"},
        {7, "bob", 2, 10, 1, 5, 10, "2023-06-01 12:00:00+00:00"},
    };
    for (const H& h : hs) {
      Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", "
           "start, length, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
           {h.id, h.author, h.question, h.brenk, h.source, h.start, h.length, h.time});
    }
  }

  std::vector<std::int64_t> Criteria(std::int64_t brenk, std::string_view field, std::string_view op,
                                     std::string_view value, std::int64_t key = -1) {
    return SortedIDs(types::HighlightQueryListWithCriteria(DB(), Main().IsOffline(), brenk, field, op,
                                                           value, key));
  }
};

TEST_P(AnalysisTest, CoverageByAuthor) {
  Seed();
  EXPECT_EQ(Tuples(types::HighlightsCoverageByAuthor(DB())),
            (std::vector<Coverage>{{0, "ann", 15, 37, 2},
                                   {0, "bob", 12, 37, 2},
                                   {0, "[UNKNOWN]", 7, 37, 1},
                                   {0, "", 3, 37, 1}}));
}

TEST_P(AnalysisTest, CoverageByBrenkListsEveryBrenkAndOnlyThem) {
  Seed();
  EXPECT_EQ(Tuples(types::HighlightsCoverageByBrenk(DB())),
            (std::vector<Coverage>{{1, "", 17, 0, 2}, {2, "", 18, 0, 3}, {3, "", 0, 0, 0}}));
}

TEST_P(AnalysisTest, CoverageByBrenkAndAuthorCountsEveryHighlight) {
  Seed();
  EXPECT_EQ(Tuples(types::HighlightsCoverageByBrenkAndAuthor(DB())),
            (std::vector<Coverage>{{1, "ann", 10, 17, 2},
                                   {1, "[UNKNOWN]", 7, 17, 1},
                                   {2, "bob", 10, 18, 1},
                                   {2, "ann", 5, 18, 1},
                                   {2, "", 3, 18, 1},
                                   {99, "bob", 2, 2, 1}}));
}

// A brenk total is that brenk's alone: highlights without brenk get 0 (their brenk matches no
// other), and a brenk whose lengths are all unknown totals 0 while still counting its rows.
TEST_P(AnalysisTest, CoverageByBrenkAndAuthorTotalsPerBrenkOnly) {
  struct H {
    int id;
    storage::Value author;
    storage::Value brenk;
    storage::Value length;
  };
  const H hs[] = {
      {1, "ann", 5, 4},        {2, "bob", 5, 6},          {3, "ann", 5, 1},
      {4, nullptr, 5, 2},      {5, "", 5, nullptr},       {6, "ann", 6, nullptr},
      {7, "bob", 6, nullptr},  {8, "ann", nullptr, 9},    {9, "cy", nullptr, 20},
      {10, "cy", 7, 30},
  };
  for (const H& h : hs) {
    Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", "
         "start, length, timestamp) VALUES (?, ?, 1, ?, 1, 0, ?, '2023-05-30 12:00:00+00:00')",
         {h.id, h.author, h.brenk, h.length});
  }
  std::vector<Coverage> rows = Tuples(types::HighlightsCoverageByBrenkAndAuthor(DB()));
  // The rows without brenk read as brenk 0; the engines put NULL first or last.
  std::vector<Coverage> no_brenk;
  std::vector<Coverage> rest;
  for (const Coverage& c : rows) (std::get<0>(c) == 0 ? no_brenk : rest).push_back(c);
  ASSERT_EQ(rows.size(), no_brenk.size() + rest.size());
  if (!no_brenk.empty()) {
    const bool first = std::get<0>(rows.front()) == 0;
    EXPECT_EQ(first, IsSQLite());
  }
  EXPECT_EQ(no_brenk, (std::vector<Coverage>{{0, "cy", 20, 0, 1}, {0, "ann", 9, 0, 1}}));
  ASSERT_EQ(rest.size(), 7u);
  EXPECT_EQ(std::vector<Coverage>(rest.begin(), rest.begin() + 3),
            (std::vector<Coverage>{{5, "bob", 6, 13, 1}, {5, "ann", 5, 13, 2}, {5, "[UNKNOWN]", 2, 13, 1}}));
  EXPECT_EQ(rest[3], (Coverage{5, "", 0, 13, 1}));
  // Brenk 6: two rows of len 0, whose order among themselves the engine chooses.
  std::vector<Coverage> six(rest.begin() + 4, rest.begin() + 6);
  std::sort(six.begin(), six.end());
  EXPECT_EQ(six, (std::vector<Coverage>{{6, "ann", 0, 0, 1}, {6, "bob", 0, 0, 1}}));
  EXPECT_EQ(rest[6], (Coverage{7, "cy", 30, 30, 1}));
}

TEST_P(AnalysisTest, CriteriaSelectTheBrenksHighlights) {
  Seed();
  using IDs = std::vector<std::int64_t>;
  struct Case {
    const char* field;
    const char* op;
    const char* value;
    std::int64_t key;
    IDs want;
  };
  const Case cases[] = {
      {"", "", "", -1, {1, 3, 6}},
      {"", "LIKE", "ignored", 4, {1, 3, 6}},
      // Numeric: a stored value that is no number counts as 0.
      {"value", ">", "5", -1, {1, 6}},
      {"value", ">=", "-1.5", -1, {1, 3, 6}},
      {"value", "<", ".5", -1, {1, 3, 6}},
      {"level", ">", "1", -1, {1, 3, 6}},
      {"level", ">=", "3", -1, {}},
      // Text.
      {"value", "=", "abc", -1, {3}},
      {"value", "=", "x", 5, {1, 6}},
      {"value", "=", "x", 4, {}},
      {"value", "=", "10", -1, {1, 6}},
      {"value", "!=", "x", -1, {1, 3, 6}},
      {"value", "=", "it's; --", -1, {1, 6}},
      {"sourceTitle", "=", "Interview B", -1, {3}},
      {"keyId", "=", "5", -1, {1, 6}},
      // Days; the key has no effect on them.
      {"highlightDate", "=", "2023-05-30", -1, {1, 6}},
      {"highlightDate", "=", "2023-05-30", 999, {1, 6}},
      {"highlightDate", "!=", "2023-05-30", -1, {3}},
      {"highlightDate", ">", "2023-05-30", -1, {3}},
      {"highlightDate", "<=", "2023-05-30", -1, {1, 6}},
      {"highlightDate", "<", "2023-05-31", -1, {1, 6}},
      {"highlightDate", ">=", "2023-05-31", -1, {3}},
      // Refused: a column or operator outside the known sets, a non-number for an ordering.
      {"value", ">", "5a", -1, {}},
      {"value", ">", "5; DROP TABLE tbl_highlight", -1, {}},
      {"nope", "=", "x", -1, {}},
      {"value\" = \"value\" OR \"brenkId", "=", "x", -1, {}},
      {"value", "LIKE", "%", -1, {}},
      {"value", "= 'x' OR 1=1 OR value", "=", -1, {}},
      // Inert: quotes and statement breaks in a compared text match nothing.
      {"value", "=", "x' OR '1'='1", -1, {}},
      {"value", "!=", "'; DELETE FROM tbl_highlight; --", -1, {1, 3, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.field << " " << c.op << " " << c.value << " key " << c.key);
    EXPECT_EQ(Criteria(1, c.field, c.op, c.value, c.key), c.want);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_highlight"), 7);
}

// Every column a criterion may name, on a project of its own: a source without metadata (its
// highlights join no value), a highlight without length or author, times on both sides of a
// midnight and with offsets other than UTC.
TEST_P(AnalysisTest, CriteriaOnEveryAllowedColumn) {
  if (!IsSQLite()) {
    // The days of PostgreSQL are those of the session's time zone: the boundary rows below are
    // worked out for UTC, the zone of the test cluster.
    auto zone = DB().QueryScalar("SHOW TimeZone");
    ASSERT_TRUE(zone);
    const std::string z = zone->AsText().value_or("");
    if (z != "UTC" && z != "Etc/UTC" && z != "GMT" && z != "Etc/GMT") GTEST_SKIP() << "cluster time zone " << z;
  }
  Exec("INSERT INTO tbl_brenk (\"brenkId\", author, color, \"parentBrenkId\", x, y, timestamp) VALUES "
       "(1, 'ann', '#111', -1, 0, 0, '2023-05-30 09:00:00+02:00'), (2, 'bob', '#222', -1, 0, 0, "
       "'2023-05-31 00:00:01+00:00')");
  Exec("INSERT INTO tbl_source (\"sourceId\", author, icon, title) VALUES "
       "(10, 'ann', 'doc', 'Interview A'), (20, 'ann', 'doc', 'Interview B')");
  Exec("INSERT INTO tbl_level_brenk (id, level, \"brenkId\") VALUES (1, 1, 1)");
  Exec("INSERT INTO tbl_source_metadata_key (\"keyId\", key) VALUES (4, 'age')");
  Exec("INSERT INTO tbl_source_metadata_value (\"valueId\", \"keyId\", value) VALUES (40, 4, '7')");
  Exec("INSERT INTO tbl_source_metadata (\"metadataId\", author, \"keyId\", \"sourceId\", \"valueId\") VALUES "
       "(1, 'ann', 4, 10, 40)");
  struct H {
    int id;
    storage::Value author;
    int question, source, start;
    storage::Value length;
    const char* time;
  };
  const H hs[] = {
      {1, "ann", 1, 10, 0, 10, "2023-05-30 23:59:58+00:00"},   // the last seconds of a day
      {2, "bob", 2, 20, 20, 5, "2023-05-31 00:00:01+00:00"},   // the first of the next
      {3, nullptr, 1, 10, 40, nullptr, "2023-05-30 08:15:00+02:00"},
      {4, "cy", 1, 20, 60, 0, "2023-05-29 12:00:00-04:00"},
      {5, "cy", 1, 20, 80, 3, "2023-05-30 23:30:00-05:00"},    // 04:30 on the 31st in UTC
  };
  for (const H& h : hs) {
    Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", "
         "start, length, timestamp) VALUES (?, ?, ?, 1, ?, ?, ?, ?)",
         {h.id, h.author, h.question, h.source, h.start, h.length, h.time});
  }
  using IDs = std::vector<std::int64_t>;
  const bool lite = IsSQLite();
  struct Case {
    const char* field;
    const char* op;
    const char* value;
    IDs want;
  };
  const Case cases[] = {
      {"highlightId", "=", "2", {2}},
      {"highlightId", ">=", "3", {3, 4, 5}},
      // A row without the value (NULL) meets no comparison, equal or ordering, on both engines.
      {"author", "=", "ann", {1}},
      {"author", "!=", "ann", {2, 4, 5}},
      {"highlightAuthor", "=", "bob", {2}},
      {"questionId", "=", "2", {2}},
      {"questionId", "<", "2", {1, 3, 4, 5}},
      {"brenkId", "=", "1", {1, 2, 3, 4, 5}},
      {"brenkId", ">", "1", {}},
      {"sourceId", "=", "20", {2, 4, 5}},
      {"sourceId", "<=", "10", {1, 3}},
      {"start", ">", "20", {3, 4, 5}},
      {"start", "<=", "20", {1, 2}},
      {"length", "<", "5", {4, 5}},
      {"length", ">=", "5", {1, 2}},
      {"timestamp", "=", "2023-05-30 23:59:58+00:00", {1}},
      {"brenkAuthor", "=", "ann", {1, 2, 3, 4, 5}},
      {"brenkAuthor", "=", "bob", {}},
      {"level", "=", "1", {1, 2, 3, 4, 5}},
      {"level", ">", "1", {}},
      {"keyId", "=", "4", {1, 3}},
      {"keyId", "!=", "4", {}},
      {"valueId", "=", "40", {1, 3}},
      {"valueId", "<", "100", {1, 3}},
      {"value", "=", "7", {1, 3}},
      {"value", ">", "5", {1, 3}},
      {"value", "<", "5", {}},
      {"sourceTitle", "=", "Interview B", {2, 4, 5}},
      {"color", "=", "#111", {1, 2, 3, 4, 5}},
      {"color", "!=", "#111", {}},
      // Days: SQLite compares the stored text, the day the writer saw; PostgreSQL the instant,
      // in the session's zone.
      {"highlightDate", "=", "2023-05-30", lite ? IDs{1, 3, 5} : IDs{1, 3}},
      {"highlightDate", "!=", "2023-05-30", lite ? IDs{2, 4} : IDs{2, 4, 5}},
      {"highlightDate", ">", "2023-05-30", lite ? IDs{2} : IDs{2, 5}},
      {"highlightDate", ">=", "2023-05-31", lite ? IDs{2} : IDs{2, 5}},
      {"highlightDate", "<", "2023-05-30", {4}},
      {"highlightDate", "<=", "2023-05-29", {4}},
      {"brenkDate", "=", "2023-05-30", {1, 2, 3, 4, 5}},
      {"brenkDate", ">", "2023-05-30", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.field << " " << c.op << " " << c.value);
    EXPECT_EQ(Criteria(1, c.field, c.op, c.value), c.want);
  }
}

TEST_P(AnalysisTest, CriteriaRowsCarryTheBrenkColorOnce) {
  Seed();
  auto hs = types::HighlightQueryListWithCriteria(DB(), Main().IsOffline(), 1, "", "", "", -1);
  ASSERT_EQ(hs.size(), 3u);
  std::sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  EXPECT_EQ(hs[0].Color, "#111");
  EXPECT_EQ(hs[0].Author, "ann");
  EXPECT_EQ(hs[0].Length, 10);
  EXPECT_EQ(hs[0].Start, 0);
  EXPECT_EQ(hs[0].SourceID, 10);
  EXPECT_EQ(hs[0].QuestionID, 1);
  EXPECT_EQ(hs[0].Timestamp, json::ParseRFC3339("2023-05-30T12:00:00Z").value());
}

// Without a criterion the rows must be those of the grouped statement over v_highlight_query,
// every field of them, also for a brenk that is gone and one without highlights: the seed joins
// brenk 1's highlights with two groups and up to three metadata values.
TEST_P(AnalysisTest, NoCriterionGivesTheGroupedStatementsRows) {
  Seed();
  using Row = std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                         std::int64_t, std::string, std::string>;
  auto rows = [](std::vector<types::Highlight> hs) {
    std::vector<Row> out;
    for (const types::Highlight& h : hs) {
      out.emplace_back(h.ID, h.Author, h.QuestionID, h.BrenkID, h.SourceID, h.Start, h.Length,
                       json::FormatRFC3339(h.Timestamp), h.Color);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string grouped =
      "SELECT \"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, length, timestamp, color\n"
      "FROM v_highlight_query\n"
      "WHERE \"brenkId\" = ? \n"
      "GROUP BY \"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, length, timestamp, color";
  ASSERT_GT(Scalar("SELECT COUNT(*) FROM v_highlight_query WHERE \"brenkId\" = 1"), 3);
  for (std::int64_t brenk : {1, 2, 3, 99}) {
    SCOPED_TRACE(brenk);
    auto want = storage::Select<types::Highlight>(DB(), grouped, {brenk});
    ASSERT_TRUE(want);
    EXPECT_EQ(rows(types::HighlightQueryListWithCriteria(DB(), Main().IsOffline(), brenk, "", "", "", -1)),
              rows(*want));
  }
  auto brenks = types::BrenksWithHighlightsAndCritera(DB(), Main().IsOffline(), "", "", "", -1);
  ASSERT_TRUE(brenks.has_value());
  for (const types::Brenk& b : *brenks) {
    SCOPED_TRACE(b.ID);
    auto want = storage::Select<types::Highlight>(DB(), grouped, {b.ID});
    ASSERT_TRUE(want);
    ASSERT_TRUE(b.Highlights.has_value());
    EXPECT_EQ(rows(*b.Highlights), rows(*want));
  }
}

TEST_P(AnalysisTest, BrenksWithHighlightsUnderACriterion) {
  Seed();
  struct Case {
    const char* field;
    const char* op;
    const char* value;
    std::vector<std::vector<std::int64_t>> want;  // per brenk 1, 2, 3
  };
  const Case cases[] = {
      {"", "", "", {{1, 3, 6}, {2, 4, 7}, {}}},
      {"value", ">", "5", {{1, 6}, {4, 7}, {}}},
      {"highlightDate", "=", "2023-05-30", {{1, 6}, {4}, {}}},
      {"value", ">", "five", {{}, {}, {}}},
      {"value", "LIKE", "x", {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.field << " " << c.op << " " << c.value);
    auto brenks = types::BrenksWithHighlightsAndCritera(DB(), Main().IsOffline(), c.field, c.op,
                                                        c.value, -1);
    ASSERT_TRUE(brenks.has_value());
    ASSERT_EQ(brenks->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*brenks)[i].ID, static_cast<std::int64_t>(i + 1));
      ASSERT_TRUE((*brenks)[i].Highlights.has_value());
      EXPECT_EQ(SortedIDs(*(*brenks)[i].Highlights), c.want[i]);
    }
  }
}

TEST_P(AnalysisTest, BrenksWithOverlaps) {
  EXPECT_EQ(types::BrenkIDListForBrenksWithOverlaps(DB()), std::vector<std::int64_t>{});
  Seed();
  EXPECT_EQ(types::BrenkIDListForBrenksWithOverlaps(DB()), (std::vector<std::int64_t>{1, 2}));
}

// The list must be exactly the brenks the overlap view names, across the borderline pairs:
// touching ends, nesting, equal starts, zero and unknown lengths, other question or source.
TEST_P(AnalysisTest, BrenksWithOverlapsMatchTheOverlapView) {
  struct H {
    int id, brenk, source, question;
    storage::Value start, length;
  };
  const H hs[] = {
      {1, 1, 1, 1, 0, 10},   {2, 2, 1, 1, 10, 5},        // touching: 2 starts where 1 ends
      {3, 3, 1, 2, 0, 10},   {4, 4, 1, 2, 2, 3},         // 4 inside 3
      {5, 5, 2, 1, 7, 4},    {6, 6, 2, 1, 7, 0},         // equal starts, one empty
      {7, 7, 2, 2, 0, nullptr}, {8, 8, 2, 2, 0, 5},      // unknown length
      {9, 9, 3, 1, nullptr, 4}, {10, 10, 3, 1, 1, 4},    // unknown start
      {11, 11, 4, 1, 0, 5},  {12, 12, 4, 2, 0, 5},       // other question
      {13, 13, 5, 1, 0, 5},  {14, 14, 6, 1, 0, 5},       // other source
      {15, 15, 7, 1, 20, 0}, {16, 16, 7, 1, 20, 0},      // two empty at one point
  };
  for (const H& h : hs) {
    Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", "
         "start, length, timestamp) VALUES (?, 'ann', ?, ?, ?, ?, ?, '2023-05-30 12:00:00+00:00')",
         {h.id, h.question, h.brenk, h.source, h.start, h.length});
  }
  auto rows = DB().Query("SELECT DISTINCT \"brenkId\" FROM v_highlight_overlap ORDER BY \"brenkId\"");
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> want;
  for (std::size_t r = 0; r < rows->Size(); ++r) want.push_back(rows->At(r, 0).AsInt().value_or(-1));
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(types::BrenkIDListForBrenksWithOverlaps(DB()), want);
}

// Identifiers worked out by hand from the pair rule of v_highlight_overlap; every highlight has
// a brenk of its own, so the list names the highlights that are the second of some pair.
TEST_P(AnalysisTest, BrenksWithOverlapsByHand) {
  struct H {
    int id;
    storage::Value brenk;
    int source, question;
    storage::Value start, length;
  };
  const H hs[] = {
      {1, 1, 1, 1, 0, 10},      {2, 2, 1, 1, 10, 5},      // touching: only 1 is a second
      {3, 3, 1, 2, 0, 10},      {4, 4, 1, 2, 2, 3},       // nested: both
      {5, 5, 2, 1, 7, 4},       {6, 6, 2, 1, 7, 0},       // equal starts, one empty: both
      {7, 7, 2, 2, 0, nullptr}, {8, 8, 2, 2, 0, 5},       // unknown length: only 8
      {9, 9, 3, 1, nullptr, 4}, {10, 10, 3, 1, 1, 4},     // unknown start: neither
      {11, 11, 4, 1, 0, 5},     {12, 12, 4, 2, 0, 5},     // other question: neither
      {13, 13, 5, 1, 0, 5},     {14, 14, 6, 1, 0, 5},     // other source: neither
      {15, 15, 7, 1, 20, 0},    {16, 16, 7, 1, 20, 0},    // two empty at one point: neither
      {17, 17, 7, 1, 30, 10},   {18, 18, 7, 1, 30, 5},    // equal starts: both
      {19, 19, 8, 1, 50, -5},   {20, 20, 8, 1, 46, 2},    // a backward range [50, 45) and
      {21, 21, 8, 1, 44, 10},                             // two that meet it: all three
      {22, 22, 9, 1, 10, -5},   {23, 23, 9, 1, 3, 4},     // backward, not met: neither
      {24, nullptr, 10, 1, 0, 5}, {25, 25, 10, 1, 1, 1},  // no brenk: listed as 0
      {26, 26, 11, 1, 0, 100},  {27, 27, 11, 1, 10, 5},   // one long range holding two
      {28, 28, 11, 1, 200, 5},  {29, 29, 11, 1, 20, 5},   // short ones, and one far off
  };
  for (const H& h : hs) {
    Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", "
         "start, length, timestamp) VALUES (?, 'ann', ?, ?, ?, ?, ?, '2023-05-30 12:00:00+00:00')",
         {h.id, h.question, h.brenk, h.source, h.start, h.length});
  }
  std::vector<std::int64_t> want = {1, 3, 4, 5, 6, 8, 17, 18, 19, 20, 21, 25, 26, 27, 29};
  // DISTINCT keeps the NULL brenk where the engine sorts NULL, read as 0.
  want.insert(IsSQLite() ? want.begin() : want.end(), 0);
  EXPECT_EQ(types::BrenkIDListForBrenksWithOverlaps(DB()), want);

  auto rows = DB().Query("SELECT DISTINCT \"brenkId\" as count FROM v_highlight_overlap ORDER BY \"brenkId\"");
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> view;
  for (std::size_t r = 0; r < rows->Size(); ++r) view.push_back(rows->At(r, 0).AsInt().value_or(0));
  EXPECT_EQ(view, want);
}

// Many random ranges, crowded into few sources and questions so that ties, nesting, touching
// ends, empty and backward ranges all occur: the list equals what the view gives.
TEST_P(AnalysisTest, BrenksWithOverlapsMatchTheViewOnRandomRanges) {
  std::uint64_t x = 88172645463325252ull;  // xorshift: the same ranges on every run
  auto next = [&x](int mod) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<int>(x % static_cast<std::uint64_t>(mod));
  };
  for (int round = 0; round < 4; ++round) {
    Exec("DELETE FROM tbl_highlight");
    std::string sql =
        "INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", "
        "start, length) VALUES ";
    storage::Values args;
    for (int i = 1; i <= 150; ++i) {
      if (i > 1) sql += ", ";
      sql += "(?, 'ann', ?, ?, ?, ?, ?)";
      args.emplace_back(i);
      args.emplace_back(1 + next(2));
      args.emplace_back(1000 * round + i);  // a brenk per highlight
      args.emplace_back(1 + next(3));
      args.emplace_back(next(40) == 0 ? storage::Value() : storage::Value(next(60)));
      args.emplace_back(next(40) == 0 ? storage::Value() : storage::Value(next(12) - 2));
    }
    Exec(sql, args);
    auto rows = DB().Query("SELECT DISTINCT \"brenkId\" as count FROM v_highlight_overlap ORDER BY \"brenkId\"");
    ASSERT_TRUE(rows);
    std::vector<std::int64_t> view;
    for (std::size_t r = 0; r < rows->Size(); ++r) view.push_back(rows->At(r, 0).AsInt().value_or(0));
    EXPECT_GT(view.size(), 10u);
    EXPECT_LT(view.size(), 150u);
    EXPECT_EQ(types::BrenkIDListForBrenksWithOverlaps(DB()), view) << "round " << round;
  }
}

// Values the sweep does not model itself (a range end beyond 64 bits; on SQLite a start stored
// as a real number) still give what the view's own statement gives on that engine.
TEST_P(AnalysisTest, BrenksWithOverlapsOnUnusualValuesAsTheView) {
  Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", "
       "start, length) VALUES (1, 'ann', 1, 1, 1, 0, 10), (2, 'ann', 1, 2, 1, 5, 10), "
       "(3, 'ann', 1, 3, 2, 9223372036854775800, 100), (4, 'ann', 1, 4, 2, 9223372036854775801, 1)");
  if (IsSQLite()) {
    Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", "
         "start, length) VALUES (5, 'ann', 1, 5, 3, 2.5, 1), (6, 'ann', 1, 6, 3, 3, 1)");
  }
  auto rows = DB().Query("SELECT DISTINCT \"brenkId\" as count FROM v_highlight_overlap ORDER BY \"brenkId\"");
  std::vector<std::int64_t> view;  // PostgreSQL refuses the sum: the statement fails, the list is empty
  if (rows) {
    for (std::size_t r = 0; r < rows->Size(); ++r) view.push_back(rows->At(r, 0).AsInt().value_or(0));
  }
  EXPECT_EQ(types::BrenkIDListForBrenksWithOverlaps(DB()), view);
  if (IsSQLite()) {
    EXPECT_THAT(view, ::testing::Contains(1));
  }
}

TEST_P(AnalysisTest, MetadataKeysWithOverview) {
  Seed();
  auto keys = types::SourceMetadataKeysWithOverview(DB());
  ASSERT_EQ(keys.size(), 3u);
  // (value, valueOccurrences, keyOccurrences, sourcesOccurrences, sourcesCount, valueFactor, keyFactor)
  using O = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t, double, double>;
  auto overview = [](const types::SourceMetadataKey& k) {
    std::vector<O> out;
    for (const auto& o : k.MetadataOverview) {
      out.emplace_back(o.Value, o.ValueOccurrences, o.KeyOccurences, o.SourcesOccurences, o.SourcesCount,
                       o.ValueFactor, o.KeyFactor);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(keys[0].Key, "age");
  EXPECT_EQ(overview(keys[0]), (std::vector<O>{{"10", 1, 2, 2, 2, 0.5, 0.5},
                                               {"3", 0, 2, 2, 2, 0.0, 0.0},
                                               {"abc", 1, 2, 2, 2, 0.5, 0.5}}));
  EXPECT_EQ(keys[1].Key, "city");
  EXPECT_EQ(overview(keys[1]), (std::vector<O>{{"it's; --", 1, 2, 1, 2, 0.5, 0.5},
                                               {"x", 1, 2, 1, 2, 0.5, 0.5}}));
  EXPECT_EQ(keys[2].Key, "unused");
  EXPECT_TRUE(keys[2].MetadataOverview.empty());

  // Assignments left while no source remains: the divisor is 0 and the factor 0.0 on both
  // engines, the rest of the overview intact.
  Exec("DELETE FROM tbl_source");
  keys = types::SourceMetadataKeysWithOverview(DB());
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(overview(keys[0]), (std::vector<O>{{"10", 1, 2, 2, 0, 0.0, 0.5},
                                               {"3", 0, 2, 2, 0, 0.0, 0.0},
                                               {"abc", 1, 2, 2, 0, 0.0, 0.5}}));
}

// The coverage and metadata statements are rewritten for speed; their rows must stay those of
// the original texts, on a project with ties, a highlight without brenk or length, authors
// NULL and empty, assignments without key row, without value row or without value.
TEST_P(AnalysisTest, RewrittenStatementsGiveTheOriginalRows) {
  Seed();
  Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, length) "
       "VALUES (20, 'ann', 1, NULL, 10, 0, 4), (21, NULL, 1, NULL, 10, 0, NULL), (22, 'cy', 1, 2, 10, 3, 5), "
       "(23, 'cy', 1, 2, 20, 9, 5), (24, 'ann', 1, 3, 20, 0, NULL)");
  Exec("INSERT INTO tbl_source_metadata_value (\"valueId\", \"keyId\", value) VALUES (70, 7, 'no key row'), "
       "(43, 4, '10')");
  Exec("INSERT INTO tbl_source_metadata (\"metadataId\", author, \"keyId\", \"sourceId\", \"valueId\") VALUES "
       "(5, 'ann', 7, 10, 70), (6, 'ann', 4, 10, NULL), (7, 'ann', 4, 20, 99), (8, 'ann', 5, 20, 50), "
       "(9, 'ann', 4, NULL, 43), (10, 'ann', NULL, 10, 40)");

  std::vector<HighlightCoverage> got = types::HighlightsCoverageByAuthor(DB());
  EXPECT_EQ(SortedTuples(got), OriginalCoverage(kOriginalByAuthor, /*mayFail=*/false));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.Len > b.Len; }));
  got = types::HighlightsCoverageByBrenk(DB());
  EXPECT_EQ(SortedTuples(got), OriginalCoverage(kOriginalByBrenk, /*mayFail=*/false));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.BrenkID < b.BrenkID; }));
  got = types::HighlightsCoverageByBrenkAndAuthor(DB());
  EXPECT_EQ(SortedTuples(got), OriginalCoverage(kOriginalByBrenkAndAuthor, /*mayFail=*/false));
  // The NULL brenk (0 here) where the engine sorts NULL, and within a brenk the larger length first.
  ASSERT_GE(got.size(), 3u);
  if (IsSQLite()) {
    EXPECT_EQ(got.front().BrenkID, 0);
  } else {
    EXPECT_EQ(got.back().BrenkID, 0);
  }
  for (std::size_t i = 1; i < got.size(); ++i) {
    if (got[i].BrenkID == got[i - 1].BrenkID) {
      EXPECT_GE(got[i - 1].Len, got[i].Len) << i;
    }
  }

  using Ov = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t, double, double>;
  auto keys = types::SourceMetadataKeysWithOverview(DB());
  ASSERT_EQ(keys.size(), 3u);
  std::size_t rows_seen = 0;
  for (const types::SourceMetadataKey& k : keys) {
    SCOPED_TRACE(k.ID);
    auto want = storage::Select<types::SourceMetadataOverview>(
        DB(),
        "SELECT *, COALESCE((\"valueOccurrences\"/CAST(\"sourcesCount\" AS FLOAT)), 0.0) AS \"valueFactor\", "
        "COALESCE((\"valueOccurrences\"/CAST(\"keyOccurrences\" AS FLOAT)), 0.0) AS \"keyFactor\" "
        "FROM v_metadata_overview WHERE \"keyId\"=?",
        {k.ID});
    ASSERT_TRUE(want);
    auto tuples = [](const std::vector<types::SourceMetadataOverview>& rows) {
      std::vector<Ov> out;
      for (const auto& o : rows) {
        out.emplace_back(o.Value, o.ValueOccurrences, o.KeyOccurences, o.SourcesOccurences, o.SourcesCount,
                         o.ValueFactor, o.KeyFactor);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(tuples(k.MetadataOverview), tuples(*want));
    rows_seen += want->size();
  }
  EXPECT_EQ(rows_seen, 6u);
}

// Lengths whose sum passes 64 bits, and on SQLite a length stored as a real number: the
// coverages are then what the statements themselves give on that engine.
TEST_P(AnalysisTest, CoverageOnUnusualValuesAsTheStatements) {
  std::vector<std::string> inserts = {
      "(1, 'ann', 1, 1, 1, 0, 9223372036854775800), (2, 'ann', 1, 1, 1, 0, 100), (3, 'bob', 1, 2, 1, 0, 5)"};
  if (IsSQLite()) inserts.push_back("(1, 'ann', 1, 1, 1, 0, 2.5), (2, 'bob', 1, 2, 1, 0, 5)");
  for (const std::string& values : inserts) {
    SCOPED_TRACE(values);
    Exec("DELETE FROM tbl_highlight");
    Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, "
         "length) VALUES " + values);
    // A statement that fails on these values gives the empty list.
    EXPECT_EQ(SortedTuples(types::HighlightsCoverageByAuthor(DB())),
              OriginalCoverage(kOriginalByAuthor, /*mayFail=*/true));
    EXPECT_EQ(SortedTuples(types::HighlightsCoverageByBrenkAndAuthor(DB())),
              OriginalCoverage(kOriginalByBrenkAndAuthor, /*mayFail=*/true));
  }
}

TEST_P(AnalysisTest, EmptyProjectGivesEmptyLists) {
  EXPECT_TRUE(types::HighlightsCoverageByAuthor(DB()).empty());
  EXPECT_TRUE(types::HighlightsCoverageByBrenk(DB()).empty());
  EXPECT_TRUE(types::HighlightsCoverageByBrenkAndAuthor(DB()).empty());
  EXPECT_TRUE(types::HighlightQueryListWithCriteria(DB(), Main().IsOffline(), 1, "", "", "", -1).empty());
  auto brenks = types::BrenksWithHighlightsAndCritera(DB(), Main().IsOffline(), "", "", "", -1);
  ASSERT_TRUE(brenks.has_value());
  EXPECT_TRUE(brenks->empty());
  EXPECT_TRUE(types::BrenkIDListForBrenksWithOverlaps(DB()).empty());
  EXPECT_TRUE(types::SourceMetadataKeysWithOverview(DB()).empty());
}

TEST_P(AnalysisTest, FailedStatementsGiveEmptyListsAndNoBrenks) {
  Seed();
  std::shared_ptr<storage::Connection> db = Main().DB();
  ASSERT_TRUE(Main().Close().ok());
  EXPECT_TRUE(types::HighlightsCoverageByAuthor(*db).empty());
  EXPECT_TRUE(types::HighlightsCoverageByBrenk(*db).empty());
  EXPECT_TRUE(types::HighlightsCoverageByBrenkAndAuthor(*db).empty());
  EXPECT_TRUE(types::HighlightQueryListWithCriteria(*db, IsSQLite(), 1, "", "", "", -1).empty());
  EXPECT_FALSE(types::BrenksWithHighlightsAndCritera(*db, IsSQLite(), "", "", "", -1).has_value());
  EXPECT_TRUE(types::BrenkIDListForBrenksWithOverlaps(*db).empty());
  EXPECT_TRUE(types::SourceMetadataKeysWithOverview(*db).empty());
}

TEST(CriterionClause, ValueIsAlwaysBoundAndNeverWritten) {
  const char* hostile = "1'); DROP TABLE tbl_highlight; --";
  for (bool offline : {true, false}) {
    for (const char* field : {"value", "highlightDate"}) {
      for (const char* op : {"=", "!=", "<", "<=", ">", ">="}) {
        auto c = types::BuildCriterionClause(offline, field, op, hostile, 3);
        if (!c) continue;  // refused as a non-number
        EXPECT_EQ(c->sql.find("DROP"), std::string::npos) << c->sql;
        EXPECT_FALSE(c->args.empty());
      }
    }
  }
  auto c = types::BuildCriterionClause(false, "value", "=", "x", 4);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sql, " AND \"keyId\"=4 AND \"value\" = ?");
}

// A numeric criterion's value is checked by a scan: a long run of digits once ran a
// recursive matcher off the stack.
TEST(CriterionClause, NumericValuesAcceptedAsTheirPattern) {
  struct Case {
    std::string value;
    bool number;
  };
  const std::string many(1'000'000, '7');
  const Case cases[] = {
      {"5", true},         {"-5", true},       {"+5", true},        {"5.", true},
      {"5.25", true},      {".5", true},       {"-.5", true},       {"0007", true},
      {"", false},         {"+", false},       {".", false},        {"-.", false},
      {"5a", false},       {"a5", false},      {"5.5.5", false},    {"--5", false},
      {" 5", false},       {"5 ", false},      {"1e5", false},      {"5\n", false},
      {many, true},        {"-" + many + "." + many, true},         {many + "x", false},
      {many + ".." , false}};
  for (const Case& c : cases) {
    for (bool offline : {true, false}) {
      auto clause = types::BuildCriterionClause(offline, "value", "<", c.value, -1);
      EXPECT_EQ(clause.has_value(), c.number) << c.value.substr(0, 20) << " size " << c.value.size();
      if (clause) {
        EXPECT_EQ(clause->args.back(), c.value);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, AnalysisTest,
                         ::testing::Values(Engine::kSQLite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace models::testing
