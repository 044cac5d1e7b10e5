// Highlight counts over the brenk hierarchy, children and overlap counts, on both engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "models/queries/brenk_queries.hpp"
#include "project_db.hpp"

namespace models::testing {
namespace {

// The reference statement that counts the highlights once per row of the hierarchy.
constexpr const char* kReferenceQuoteCounts = R"(
SELECT q0 AS key, h0 as value, SUM(h1) + SUM(gc) + h0 as subvalue FROM
(SELECT q0, h0, h1, SUM(h2) as gc FROM
(SELECT q0, q1,
(SELECT COUNT(*) FROM tbl_highlight WHERE tbl_highlight."brenkId" = v_brenk_hierarchy.q0) as h0,
(SELECT COUNT(*) FROM tbl_highlight WHERE tbl_highlight."brenkId" = v_brenk_hierarchy.q1) as h1,
(SELECT COUNT(*) FROM tbl_highlight WHERE tbl_highlight."brenkId" = v_brenk_hierarchy.q2) as h2
FROM v_brenk_hierarchy) AS s1 GROUP BY q0, h0, q1, h1) AS s2 GROUP BY q0, h0
	)";

using KV = std::tuple<std::int64_t, std::int64_t, std::int64_t>;  // key, value, subvalue

std::vector<KV> Sorted(const std::vector<types::KeyValue>& rows) {
  std::vector<KV> out;
  for (const auto& r : rows) out.emplace_back(r.Key, r.Value, r.Subvalue);
  std::sort(out.begin(), out.end());
  return out;
}

class BrenkQueriesTest : public OpenProjectDBTest {
 protected:
  void Brenks(const std::vector<std::pair<std::int64_t, std::int64_t>>& idAndParent) {
    for (const auto& [id, parent] : idAndParent) {
      Exec("INSERT INTO tbl_brenk (\"brenkId\", author, color, \"parentBrenkId\", x, y) VALUES (?, 'ann', '#111', ?, 0, 0)",
           {id, parent});
    }
  }
  // Highlights: brenk, source, question, start, length.
  void Highlights(const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>>& hs) {
    std::string sql =
        "INSERT INTO tbl_highlight (\"highlightId\", author, \"brenkId\", \"sourceId\", \"questionId\", start, length) "
        "VALUES ";
    storage::Values args;
    for (const auto& [brenk, source, question, start, length] : hs) {
      if (!args.empty()) sql += ", ";
      sql += "(?, 'ann', ?, ?, ?, ?, ?)";
      for (std::int64_t v : {++next_id_, brenk, source, question, start, length}) args.emplace_back(v);
    }
    Exec(sql, args);
  }
  void HighlightsOf(std::int64_t brenk, int n) {
    for (int i = 0; i < n; ++i) Highlights({{brenk, 1, 1, i * 100, 10}});
  }

  std::int64_t next_id_ = 0;
};

TEST_P(BrenkQueriesTest, QuoteCountsOverChildrenAndGrandchildren) {
  EXPECT_TRUE(queries::QuoteCountsInBrenks(DB()).empty());
  // 1 > 2 > 3; 4 > {5, 6 > 7}; 8 alone.
  Brenks({{1, -1}, {2, 1}, {3, 2}, {4, -1}, {5, 4}, {6, 4}, {7, 6}, {8, -1}});
  HighlightsOf(1, 2);
  HighlightsOf(2, 3);
  HighlightsOf(3, 4);
  HighlightsOf(5, 1);
  HighlightsOf(7, 5);
  const std::vector<KV> want = {{1, 2, 9}, {2, 3, 7}, {3, 4, 4}, {4, 0, 6},
                                {5, 1, 1}, {6, 0, 5}, {7, 5, 5}, {8, 0, 0}};
  EXPECT_EQ(Sorted(queries::QuoteCountsInBrenks(DB())), want);
  EXPECT_EQ(Sorted(storage::Select<types::KeyValue>(DB(), kReferenceQuoteCounts).value()), want);

  // Rows the same as the reference's also where highlights carry a brenk that does not exist,
  // the identifier -1 included, and a brenk has two children with grandchildren.
  Brenks({{9, 4}, {10, 9}, {11, 9}});
  HighlightsOf(10, 2);
  HighlightsOf(11, 1);
  HighlightsOf(-1, 2);
  HighlightsOf(77, 3);
  EXPECT_EQ(Sorted(queries::QuoteCountsInBrenks(DB())),
            Sorted(storage::Select<types::KeyValue>(DB(), kReferenceQuoteCounts).value()));
}

TEST_P(BrenkQueriesTest, Children) {
  Brenks({{1, -1}, {2, 1}, {3, 1}, {4, 2}, {5, -1}});
  struct Case {
    std::int64_t parent, want;
  };
  for (const Case& c : {Case{-1, 2}, Case{1, 2}, Case{2, 1}, Case{4, 0}, Case{99, 0}, Case{0, 0}}) {
    EXPECT_EQ(queries::BrenkHasChildren(DB(), c.parent), c.want) << c.parent;
  }
}

TEST_P(BrenkQueriesTest, OverlapCounts) {
  Highlights({
      {1, 1, 1, 0, 10},   {2, 1, 1, 5, 10},   // 1 and 2 overlap
      {3, 1, 1, 40, 10},  {4, 1, 1, 50, 5},   // 4 starts where 3 ends: paired only with 4 as the main
      {5, 1, 2, 0, 10},   {6, 1, 3, 5, 10},   // other questions
      {7, 2, 1, 0, 10},   {7, 2, 1, 5, 10},   // 7 overlaps only itself
      {8, 3, 1, 0, 10},   {9, 3, 1, 0, 10},   {10, 3, 1, 9, 1},  // 8 meets 9 and 10
  });
  struct Case {
    std::int64_t brenk, want;
  };
  const Case cases[] = {{1, 1}, {2, 1}, {3, 0}, {4, 1}, {5, 0}, {6, 0}, {7, 0}, {8, 2}, {9, 2}, {10, 2}, {99, 0}};
  for (const Case& c : cases) EXPECT_EQ(queries::BrenkOverlappingCount(DB(), c.brenk), c.want) << c.brenk;
}

// Generated highlights of many brenks in few sources and questions, with touching ends, equal
// starts, empty and unknown lengths: the count for every brenk is the one the overlap view gives.
TEST_P(BrenkQueriesTest, OverlapCountsAsTheOverlapViewGivesThem) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::int64_t> brenk(1, 25), source(1, 3), question(1, 2), start(0, 60), length(0, 12);
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>> hs;
  for (int i = 0; i < 150; ++i) hs.emplace_back(brenk(gen), source(gen), question(gen), start(gen), length(gen));
  Highlights(hs);
  Exec("UPDATE tbl_highlight SET length = NULL WHERE \"highlightId\" % 17 = 0");
  Exec("UPDATE tbl_highlight SET start = NULL WHERE \"highlightId\" % 23 = 0");
  int nonzero = 0;
  for (std::int64_t b = 0; b <= 26; ++b) {
    std::int64_t want = Scalar(
        "SELECT COUNT(DISTINCT \"brenkId\") AS count FROM v_highlight_overlap WHERE \"mainHighlightId\" IN "
        "(SELECT \"highlightId\" FROM tbl_highlight WHERE \"brenkId\"=?) AND \"brenkId\"!=?",
        {b, b});
    EXPECT_EQ(queries::BrenkOverlappingCount(DB(), b), want) << b;
    nonzero += want > 0;
  }
  EXPECT_GT(nonzero, 10);
}

// The count is computed by sorting instead of the statement's join of each highlight of the
// brenk with every highlight (minutes, and a busy core after the client left, for a hundred
// thousand mutually overlapping highlights): on random projects with negative, empty and
// unknown lengths it is the statement's count, also where values make it fall back to the
// statement (a fraction, an end beyond 64 bits).
TEST_P(BrenkQueriesTest, OverlapCountsAsThePairJoinGivesThemOnRandomProjects) {
  std::mt19937 gen(10);
  for (int project = 0; project < 6; ++project) {
    SCOPED_TRACE(project);
    Exec("DELETE FROM tbl_highlight");
    std::uniform_int_distribution<std::int64_t> brenk(1, 12), source(1, 3), question(1, 2), start(-5, 40),
        length(project % 2 ? -6 : 0, 15);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>> hs;
    for (int i = 0; i < 120 + 40 * project; ++i) hs.emplace_back(brenk(gen), source(gen), question(gen), start(gen), length(gen));
    Highlights(hs);
    Exec("UPDATE tbl_highlight SET length = NULL WHERE \"highlightId\" % 19 = 0");
    Exec("UPDATE tbl_highlight SET start = NULL WHERE \"highlightId\" % 29 = 0");
    Exec("UPDATE tbl_highlight SET \"questionId\" = NULL WHERE \"highlightId\" % 31 = 0");
    if (project == 4) Exec("UPDATE tbl_highlight SET start = 9223372036854775800 WHERE \"highlightId\" % 37 = 0");
    if (project == 5 && IsSQLite()) Exec("UPDATE tbl_highlight SET start = 2.5 WHERE \"highlightId\" % 37 = 0");
    int nonzero = 0;
    for (std::int64_t b = 0; b <= 13; ++b) {
      std::int64_t want = queries::OverlapCountStatement(DB(), b);
      EXPECT_EQ(queries::BrenkOverlappingCount(DB(), b), want) << "brenk " << b;
      nonzero += want > 0;
    }
    if (project != 4) {  // an end beyond 64 bits fails PostgreSQL's statement
      EXPECT_GT(nonzero, 5);
    }
  }
}

TEST_P(BrenkQueriesTest, FailedStatementsGiveZeroAndEmpty) {
  Brenks({{1, -1}, {2, 1}});
  HighlightsOf(1, 1);
  Exec("DROP VIEW v_brenk_hierarchy");
  Exec("DROP VIEW v_highlight_overlap");
  EXPECT_TRUE(queries::QuoteCountsInBrenks(DB()).empty());
  EXPECT_EQ(queries::BrenkOverlappingCount(DB(), 1), 0);
  Exec("ALTER TABLE tbl_brenk RENAME TO tbl_brenk_gone");
  EXPECT_EQ(queries::BrenkHasChildren(DB(), 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, BrenkQueriesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace models::testing
