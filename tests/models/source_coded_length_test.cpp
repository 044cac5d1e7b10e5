// Coded length per source on both engines: hand-worked cases, and the statement we run compared
// with the reference statements below on generated data with ties, overlaps and several
// questions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "models/queries/source_queries.hpp"
#include "project_db.hpp"

namespace models::testing {
namespace {

// The reference statements as first written, over every source. The SQLite one groups the
// overlaps by start and enclosing start only, across sources.
constexpr const char* kReferenceSQLite = R"(
SELECT
total_query."sourceId",
CASE WHEN total_query."sourceId" = subtract_query."sourceId"  THEN (total - multicount)
ELSE total
END AS coded_length
FROM
(
SELECT
SUM(length) AS total,
"sourceId"
FROM
(
SELECT
"highlightId",
"sourceId",
start,
MAX(length) AS length,
(start + length) AS end
FROM
tbl_highlight
GROUP BY
"sourceId",
start
ORDER BY
start
)
GROUP BY
"sourceId"
) AS total_query LEFT JOIN
(
SELECT
SUM(norm) AS multicount,
"sourceId"
FROM
(
SELECT
MAX(subtract) AS norm,
"sourceId"
FROM
(
SELECT
MIN(inner_end - start, length) AS subtract,
"sourceId",
"inner_highlightId",
"highlightId",
inner_start,
start,
inner_end,
start + length AS end,
inner_length,
MAX(length) AS length
FROM
tbl_highlight,
(
SELECT
"highlightId" AS "inner_highlightId",
start AS inner_start,
MAX(length) AS inner_length,
start + MAX(length) AS inner_end,
"sourceId" AS "inner_sourceId",
"questionId" AS "inner_questionId"
FROM
tbl_highlight
GROUP BY
"inner_sourceId",
inner_start
ORDER BY
inner_start
) AS a
WHERE
"sourceId" = "inner_sourceId"
AND "questionId" = "inner_questionId"
AND start > inner_start
AND start < inner_end
GROUP BY
start,
inner_start
ORDER BY
start
)
GROUP BY
"sourceId",
"highlightId"
)
GROUP BY
"sourceId"
) AS subtract_query
ON
total_query."sourceId" = subtract_query."sourceId"
)";

constexpr const char* kReferencePostgres = R"(
SELECT
total_query."sourceId",
CASE WHEN total_query."sourceId" = subtract_query."sourceId"  THEN (total - multicount)
ELSE total
END AS coded_length
FROM
(
SELECT
SUM(length) AS total,
"sourceId"
FROM
(
SELECT
"sourceId",
start,
MAX(length) AS length,
(start +  MAX(length)) AS end
FROM
tbl_highlight
GROUP BY
"sourceId",
start
ORDER BY
start
) AS d
GROUP BY
"sourceId"
) AS total_query LEFT JOIN
(
SELECT
SUM(norm) AS multicount,
"sourceId"
FROM
(
SELECT
MAX(subtract) AS norm,
"sourceId"
FROM
(
SELECT
LEAST(inner_end - start, MAX(length)) AS subtract,
"sourceId",
MAX("highlightId") as "highlightId",
inner_start,
start,
inner_end,
start + MAX(length) AS end,
MAX(length) AS length
FROM
tbl_highlight,
(
SELECT
start AS inner_start,
MAX(length) AS inner_length,
start + MAX(length) AS inner_end,
"sourceId" AS "inner_sourceId",
"questionId" AS "inner_questionId"
FROM
tbl_highlight
GROUP BY
"inner_sourceId",
"inner_questionId",
inner_start
ORDER BY
inner_start
) AS a
WHERE
"sourceId" = "inner_sourceId"
AND "questionId" = "inner_questionId"
AND start > inner_start
AND start < inner_end
GROUP BY
start,
"sourceId",
inner_start,
inner_end
ORDER BY
start
) AS b
GROUP BY
"sourceId",
"highlightId"
) AS c
GROUP BY
"sourceId"
) AS subtract_query
ON
total_query."sourceId" = subtract_query."sourceId"
)";

using Row = std::pair<std::int64_t, std::int64_t>;  // source, coded length

struct H {
  std::int64_t source, question, start, length;
};

class SourceCodedLengthTest : public OpenProjectDBTest {
 protected:
  void Insert(const std::vector<H>& hs) {
    std::string sql =
        "INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, "
        "length) VALUES ";
    storage::Values args;
    for (const H& h : hs) {
      if (!args.empty()) sql += ", ";
      sql += "(?, 'ann', ?, 1, ?, ?, ?)";
      for (std::int64_t v : {++next_id_, h.question, h.source, h.start, h.length}) args.emplace_back(v);
    }
    Exec(sql, args);
  }

  static std::vector<Row> Sorted(const std::vector<types::SourceCodedLength>& rows) {
    std::vector<Row> out;
    for (const auto& r : rows) out.emplace_back(r.ID, r.CodedLength);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<Row> Ours(std::int64_t source) {
    auto rows = queries::SourcesCodedRangesLength(DB(), Main().IsOffline(), source);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? Sorted(*rows) : std::vector<Row>{};
  }

  // The reference statement, for every source or (as a condition on its rows) for one.
  std::vector<Row> Reference(std::int64_t source) {
    std::string sql = IsSQLite() ? kReferenceSQLite : kReferencePostgres;
    if (source != -1) sql = "SELECT * FROM (" + sql + ") AS r WHERE r.\"sourceId\" = " + std::to_string(source);
    auto rows = storage::Select<types::SourceCodedLength>(DB(), sql);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? Sorted(*rows) : std::vector<Row>{};
  }

  std::int64_t next_id_ = 0;
};

TEST_P(SourceCodedLengthTest, HandWorkedSources) {
  struct Case {
    const char* name;
    std::vector<H> hs;  // all of source 1
    std::int64_t sqlite, postgres;
  };
  const Case cases[] = {
      {"overlap", {{1, 1, 0, 10}, {1, 1, 5, 15}}, 20, 20},
      {"equal start, the longest counts", {{1, 1, 0, 10}, {1, 1, 0, 4}}, 10, 10},
      {"nested", {{1, 1, 0, 20}, {1, 1, 5, 5}}, 20, 20},
      {"touching", {{1, 1, 0, 10}, {1, 1, 10, 5}}, 15, 15},
      {"chain", {{1, 1, 0, 10}, {1, 1, 5, 10}, {1, 1, 12, 8}}, 20, 20},
      {"empty highlight inside", {{1, 1, 0, 10}, {1, 1, 3, 0}}, 10, 10},
      {"other question", {{1, 1, 0, 10}, {1, 2, 5, 15}}, 25, 25},
      {"one highlight", {{1, 1, 7, 9}}, 9, 9},
      // Highlights of two questions start at 0: SQLite keeps only the longest one's question as
      // the enclosing one, PostgreSQL one per question, so [2,8) of question 2 is subtracted by
      // PostgreSQL only.
      {"questions sharing a start", {{1, 1, 0, 10}, {1, 2, 0, 4}, {1, 2, 2, 6}}, 16, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM tbl_highlight");
    Insert(c.hs);
    const Row want{1, IsSQLite() ? c.sqlite : c.postgres};
    EXPECT_EQ(Ours(-1), std::vector<Row>{want});
    EXPECT_EQ(Ours(1), std::vector<Row>{want});
    EXPECT_EQ(Reference(-1), std::vector<Row>{want});
  }
}

// Several sources: the rows of a read of every source (-1) and of one source.
TEST_P(SourceCodedLengthTest, SeveralSources) {
  struct Case {
    const char* name;
    std::vector<H> hs;
    std::vector<std::pair<std::int64_t, std::vector<Row>>> reads;  // source asked for, rows
  };
  const Case cases[] = {
      {"no highlights", {}, {{-1, {}}}},
      {"sources without highlights have no row",
       {{1, 1, 0, 10}, {2, 1, 0, 5}},
       {{-1, {{1, 10}, {2, 5}}}, {3, {}}, {0, {}}}},
      // Grouped across sources, one of the two lost its overlap and came out as 25.
      {"overlaps at the same pair of positions in two sources",
       {{1, 1, 0, 10}, {1, 1, 5, 15}, {2, 1, 0, 10}, {2, 1, 5, 15}},
       {{-1, {{1, 20}, {2, 20}}}, {1, {{1, 20}}}, {2, {{2, 20}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM tbl_highlight");
    if (!c.hs.empty()) Insert(c.hs);
    for (const auto& [source, rows] : c.reads) EXPECT_EQ(Ours(source), rows) << "source " << source;
  }
}

// Generated sources, each at positions of its own (so that no two sources share a pair of
// positions): many equal starts, equal lengths, empty highlights, three questions.
// Sources 1-6 spread out; sources 7-12 crowded: few starts and three lengths, so that most
// highlights share their start, and many their length, with others.
TEST_P(SourceCodedLengthTest, SameRowsAsTheReferenceOnGeneratedData) {
  std::mt19937 gen(20240611);
  std::vector<H> hs;
  for (std::int64_t s = 1; s <= 12; ++s) {
    const bool crowded = s > 6;
    std::uniform_int_distribution<std::int64_t> start(0, crowded ? 30 : 150), len(0, 40), three(0, 2),
        question(1, 3);
    for (int i = 0; i < 60; ++i) {
      std::int64_t l = crowded ? three(gen) * 10 : len(gen);
      if (!crowded && i % 7 == 0) l = 20;
      hs.push_back({s, question(gen), s * 100000 + start(gen), l});
    }
  }
  Insert(hs);
  std::vector<Row> all = Reference(-1);
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(Ours(-1), all);
  for (const Row& r : all) {
    SCOPED_TRACE(r.first);
    EXPECT_EQ(Ours(r.first), std::vector<Row>{r});
    EXPECT_EQ(Reference(r.first), std::vector<Row>{r});
  }
}

// Over every source, PostgreSQL runs the reference statement itself, to the byte.
TEST(SourceCodedLengthSQL, PostgresOverEverySourceIsTheReference) {
  EXPECT_EQ(queries::SourceCodedLengthSQL(/*offlineDB=*/false, /*oneSource=*/false), kReferencePostgres);
}

// For one source, each statement has as many placeholders as the read binds: SQLite filters
// once (into `h`), PostgreSQL at each of its three reads of tbl_highlight.
TEST(SourceCodedLengthSQL, PlaceholdersMatchTheBoundValues) {
  struct Case {
    bool offline, oneSource;
    std::size_t placeholders;
  };
  for (const Case& c : {Case{true, false, 0}, Case{true, true, 1}, Case{false, false, 0}, Case{false, true, 3}}) {
    SCOPED_TRACE(::testing::Message() << "offline " << c.offline << ", one source " << c.oneSource);
    const std::string sql = queries::SourceCodedLengthSQL(c.offline, c.oneSource);
    EXPECT_EQ(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')), c.placeholders);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SourceCodedLengthTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         EngineName);

}  // namespace
}  // namespace models::testing
