#include "models/queries/brenk_queries.hpp"

#include <string_view>
#include <utility>

#include "storage/mapper.hpp"

namespace models::queries {

namespace {

// Each brenk's highlights are counted once, in one pass over tbl_highlight, and joined to the
// hierarchy; counting them per row of the hierarchy would scan every highlight three times for
// every row. The join keeps what the per-row counts give: 0 for a brenk without highlights, and
// the highlights of the identifier -1 (if any carry it) where a brenk has no child.
constexpr std::string_view kQuoteCounts =
    "\nSELECT q0 AS key, h0 AS value, SUM(h1) + SUM(gc) + h0 AS subvalue FROM\n"
    "\t(SELECT q0, h0, h1, SUM(h2) AS gc FROM\n"
    "\t\t(SELECT q0, q1,\n"
    "\t\t\tCOALESCE(c0.n, 0) AS h0,\n"
    "\t\t\tCOALESCE(c1.n, 0) AS h1,\n"
    "\t\t\tCOALESCE(c2.n, 0) AS h2\n"
    "\t\tFROM v_brenk_hierarchy\n"
    "\t\tLEFT JOIN counts AS c0 ON c0.\"brenkId\" = v_brenk_hierarchy.q0\n"
    "\t\tLEFT JOIN counts AS c1 ON c1.\"brenkId\" = v_brenk_hierarchy.q1\n"
    "\t\tLEFT JOIN counts AS c2 ON c2.\"brenkId\" = v_brenk_hierarchy.q2\n"
    "\t\t) AS s1 GROUP BY q0, h0, q1, h1) AS s2 GROUP BY q0, h0\n"
    "\t";

constexpr std::string_view kQuoteCountsWith =
    "WITH counts AS (SELECT \"brenkId\", COUNT(*) AS n FROM tbl_highlight GROUP BY \"brenkId\")";

constexpr std::string_view kHasChildren = "SELECT COUNT(*) AS count FROM tbl_brenk WHERE \"parentBrenkId\" = ?";

constexpr std::string_view kOverlapCount =
    "SELECT COUNT(DISTINCT \"brenkId\") AS count\n"
    "FROM v_highlight_overlap\n"
    "WHERE \"mainHighlightId\" IN (SELECT \"highlightId\" FROM tbl_highlight WHERE \"brenkId\"=?) AND "
    "\"brenkId\"!=?";

std::int64_t CountOrZero(storage::Executor& db, std::string_view sql, const storage::Values& args) {
  auto v = db.QueryScalar(sql, args);
  if (!v) return 0;
  return v->AsInt().value_or(0);
}

}  // namespace

std::vector<types::KeyValue> QuoteCountsInBrenks(storage::Executor& db) {
  std::string sql(kQuoteCountsWith);
  sql.append(kQuoteCounts);
  auto rows = storage::Select<types::KeyValue>(db, sql);
  if (!rows) return {};
  return std::move(*rows);
}

std::int64_t BrenkHasChildren(storage::Executor& db, std::int64_t parentBrenkID) {
  return CountOrZero(db, kHasChildren, {parentBrenkID});
}

std::int64_t BrenkOverlappingCount(storage::Executor& db, std::int64_t brenkID) {
  return CountOrZero(db, kOverlapCount, {brenkID, brenkID});
}

}  // namespace models::queries
