#include "models/types/analysis.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "models/queries/select_or_empty.hpp"
#include "storage/mapper.hpp"
#include "utils/allocator.hpp"

namespace models::types {

namespace {

constexpr std::string_view kCoverageByAuthor =
    "SELECT COALESCE(author, '[UNKNOWN]') AS author,\n"
    "\tCOALESCE(SUM(length), 0) AS len,\n"
    "\tCOALESCE(COUNT(length), 0) AS count,\n"
    "\t(SELECT COALESCE(SUM(length), 0) FROM tbl_highlight) AS \"totalLen\"\n"
    "FROM tbl_highlight\n"
    "GROUP BY COALESCE(author, ''), author\n"
    "ORDER BY len DESC";

// Each brenk's highlights are summed in one grouped pass and joined to the brenks; joining every
// highlight to its brenk first makes SQLite build a throwaway index on tbl_highlight each time.
// The sums of a brenk without highlights are NULL after the join and so 0, as before.
constexpr std::string_view kCoverageByBrenk =
    "SELECT t1.\"brenkId\",\n"
    "\tCOALESCE(t2.len, 0) AS len,\n"
    "\tCOALESCE(t2.count, 0) AS count\n"
    "FROM tbl_brenk AS t1\n"
    "LEFT JOIN (\n"
    "\tSELECT \"brenkId\", SUM(length) AS len, COUNT(length) AS count\n"
    "\tFROM tbl_highlight\n"
    "\tGROUP BY \"brenkId\"\n"
    ") AS t2 ON t1.\"brenkId\"=t2.\"brenkId\"\n"
    "ORDER BY t1.\"brenkId\"";

// The statements below serve where the one-pass sums cannot (see CoverageReader).
//
// A brenk's total is the sum of its (brenk, author) rows' lengths, taken over the grouped rows
// by a window instead of a second grouped pass over every highlight. A NULL brenk matched no
// total in the correlated form (NULL equals nothing) and keeps 0.
constexpr std::string_view kCoverageByBrenkAndAuthor =
    "SELECT \"brenkId\", author, len, count,\n"
    "\tCASE WHEN \"brenkId\" IS NULL THEN 0\n"
    "\t\tELSE SUM(len) OVER (PARTITION BY \"brenkId\") END AS \"totalLen\"\n"
    "FROM (\n"
    "\tSELECT \"brenkId\",\n"
    "\t\tCOALESCE(author, '[UNKNOWN]') AS author,\n"
    "\t\tCOALESCE(SUM(length), 0) AS len,\n"
    "\t\tCOALESCE(COUNT(*), 0) AS count\n"
    "\tFROM tbl_highlight\n"
    "\tGROUP BY \"brenkId\", author,\n"
    "\t\tCOALESCE(author, '')\n"
    ") AS t1\n"
    "ORDER BY \"brenkId\", len DESC";

constexpr std::string_view kHighlightColumns =
    "\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, length, timestamp, "
    "color";

constexpr std::string_view kOverlaps =
    "SELECT DISTINCT \"brenkId\" as count FROM v_highlight_overlap ORDER BY \"brenkId\"";

// The same brenks as kOverlaps, with the pair condition of v_highlight_overlap: PostgreSQL
// stops at the first partner of a highlight (a semi-join) instead of producing every pair.
constexpr std::string_view kOverlapsSemiJoin =
    "SELECT DISTINCT \"brenkId\" as count FROM tbl_highlight AS t2\n"
    "WHERE EXISTS (\n"
    "\tSELECT 1 FROM tbl_highlight AS t1\n"
    "\tWHERE t1.\"highlightId\" != t2.\"highlightId\"\n"
    "\t\tAND t1.\"sourceId\" = t2.\"sourceId\"\n"
    "\t\tAND t1.\"questionId\" = t2.\"questionId\"\n"
    "\t\tAND ((t1.start >= t2.start AND t1.start < (t2.start + t2.length))\n"
    "\t\t\tOR (t1.start + t1.length > t2.start AND t1.start <= (t2.start + t2.length)))\n"
    ")\n"
    "ORDER BY \"brenkId\"";

// What the sweep needs of every highlight that can be in a pair at all: one whose source,
// question or start is NULL meets no condition of the view.
constexpr std::string_view kOverlapSpans =
    "SELECT \"sourceId\", \"questionId\", start, length, \"brenkId\" FROM tbl_highlight\n"
    "WHERE \"sourceId\" IS NOT NULL AND \"questionId\" IS NOT NULL AND start IS NOT NULL";

// One highlight as the sweep sees it; kept small, as every highlight of the project is held.
struct OverlapSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;  // start + length; meaningful only with has_end
  std::int64_t brenk = 0;
  std::uint32_t group = 0;  // dense number of its (source, question)
  bool has_end = false;     // length known
  bool has_brenk = false;
};

// Reads the spans, and gives up (so that the caller falls back to the view) on any value the
// sweep does not reproduce exactly: a value that is no integer, or an end beyond 64 bits,
// where the engines convert (SQLite) or fail (PostgreSQL) in their own ways.
class OverlapSpanReader final : public storage::RowHandler {
 public:
  void Columns(std::span<const std::string_view>) override {}
  void Row(std::span<const storage::ValueRef> cells) override {
    if (!exact || cells.size() != 5) {
      exact = false;
      return;
    }
    std::int64_t v[5] = {};
    bool known[5] = {};
    for (std::size_t i = 0; i < 5; ++i) {
      const storage::ValueRef::Variant& c = cells[i].Get();
      if (const std::int64_t* n = std::get_if<std::int64_t>(&c)) {
        v[i] = *n;
        known[i] = true;
      } else if (c.index() != 0) {
        exact = false;
        return;
      }
    }
    if (!known[0] || !known[1] || !known[2]) return;
    auto [it, fresh] = groups.try_emplace({v[0], v[1]}, static_cast<std::uint32_t>(group_sizes.size()));
    if (fresh) group_sizes.push_back(0);
    ++group_sizes[it->second];
    OverlapSpan s{v[2], 0, v[4], it->second, false, known[4]};
    if (known[3]) {
      if (__builtin_add_overflow(v[2], v[3], &s.end)) {
        exact = false;
        return;
      }
      s.has_end = true;
    }
    spans.push_back(s);
  }
  struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const {
      std::uint64_t h = static_cast<std::uint64_t>(p.first) * 0x9E3779B97F4A7C15ull;
      h ^= static_cast<std::uint64_t>(p.second) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
      return static_cast<std::size_t>(h);
    }
  };
  std::vector<OverlapSpan> spans;
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::uint32_t, PairHash> groups;
  std::vector<std::size_t> group_sizes;
  bool exact = true;
};

// Marks the spans of one source and question (sorted by start) that are the second highlight
// of a pair of v_highlight_overlap: t2 is paired when another highlight t1 of the group has
//   (t1.start >= t2.start AND t1.start < t2.end) OR (t1.end > t2.start AND t1.start <= t2.end),
// which needs t2's end to be known. Both parts look only at the highlights that start at or
// before t2.end, a prefix of the group: the first asks whether another of them starts in
// [t2.start, t2.end), the second whether the largest end among the others lies beyond
// t2.start. Lengths may be zero or negative; nothing assumes that an end follows its start.
struct OverlapScratch {
  std::vector<std::int64_t> best, second;
  std::vector<std::size_t> best_at;
};

void MarkOverlapping(std::span<const OverlapSpan> g, std::span<char> marked, OverlapScratch& scratch) {
  const std::size_t n = g.size();
  // The two largest known ends of each prefix g[0, k), with the index of the largest, so that
  // t2's own end can be left out. An end equal to kNone is never above a start, so it may
  // stand for "none".
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  std::vector<std::int64_t>& best = scratch.best;
  std::vector<std::int64_t>& second = scratch.second;
  std::vector<std::size_t>& best_at = scratch.best_at;
  best.assign(n + 1, kNone);
  second.assign(n + 1, kNone);
  best_at.assign(n + 1, n);
  for (std::size_t k = 0; k < n; ++k) {
    best[k + 1] = best[k];
    second[k + 1] = second[k];
    best_at[k + 1] = best_at[k];
    if (!g[k].has_end) continue;
    if (g[k].end > best[k]) {
      second[k + 1] = best[k];
      best[k + 1] = g[k].end;
      best_at[k + 1] = k;
    } else if (g[k].end > second[k]) {
      second[k + 1] = g[k].end;
    }
  }
  auto starts_before = [&](std::int64_t x) {  // number of spans that start before x
    return static_cast<std::size_t>(
        std::partition_point(g.begin(), g.end(), [x](const OverlapSpan& s) { return s.start < x; }) -
        g.begin());
  };
  auto starts_at_or_before = [&](std::int64_t x) {
    return static_cast<std::size_t>(
        std::partition_point(g.begin(), g.end(), [x](const OverlapSpan& s) { return s.start <= x; }) -
        g.begin());
  };
  for (std::size_t i = 0; i < n; ++i) {
    const OverlapSpan& t2 = g[i];
    if (!t2.has_end) continue;
    // Another highlight starting in [t2.start, t2.end); t2 itself is one when that range holds
    // its own start.
    if (t2.end > t2.start) {
      std::size_t inside = starts_before(t2.end) - starts_before(t2.start);
      if (inside > 1) {
        marked[i] = 1;
        continue;
      }
    }
    // Another highlight starting at or before t2.end that ends after t2.start.
    // (kNone, for no end at all, is greater than no start.)
    std::size_t k = starts_at_or_before(t2.end);
    std::int64_t other = best_at[k] == i ? second[k] : best[k];
    if (other > t2.start) marked[i] = 1;
  }
}

// The rows of v_metadata_overview with the factors, which are 0.0 where the divisor is 0 (a
// project whose sources are all gone) on both engines alike. The view counts a value's and a
// key's assignments with a correlated count per value; here each count is grouped once and
// joined. Its inner join with v_metadata_key_occurrences keeps the values whose key has a row
// and an assignment: so does the inner join with the key row and the key's counts.
constexpr std::string_view kMetadataOverview =
    "\nSELECT *,\n"
    "\tCOALESCE((\"valueOccurrences\"/NULLIF(CAST(\"sourcesCount\" AS FLOAT), 0)), 0.0) AS "
    "\"valueFactor\",\n"
    "\tCOALESCE((\"valueOccurrences\"/NULLIF(CAST(\"keyOccurrences\" AS FLOAT), 0)), 0.0) AS "
    "\"keyFactor\"\n"
    "FROM (\n"
    "\tSELECT t1.*,\n"
    "\t\tt2.key,\n"
    "\t\t(SELECT COUNT(*) FROM tbl_source) AS \"sourcesCount\",\n"
    "\t\tCOALESCE(vo.n, 0) AS \"valueOccurrences\",\n"
    "\t\tko.n AS \"keyOccurrences\",\n"
    "\t\tko.sources AS \"sourcesOccurrences\"\n"
    "\tFROM tbl_source_metadata_value AS t1\n"
    "\tINNER JOIN tbl_source_metadata_key AS t2 ON t1.\"keyId\" = t2.\"keyId\"\n"
    "\tINNER JOIN (\n"
    "\t\tSELECT \"keyId\", COUNT(*) AS n, COUNT(DISTINCT \"sourceId\") AS sources\n"
    "\t\tFROM tbl_source_metadata GROUP BY \"keyId\"\n"
    "\t) AS ko ON t1.\"keyId\" = ko.\"keyId\"\n"
    "\tLEFT JOIN (\n"
    "\t\tSELECT \"valueId\", COUNT(*) AS n\n"
    "\t\tFROM tbl_source_metadata GROUP BY \"valueId\"\n"
    "\t) AS vo ON t1.\"valueId\" = vo.\"valueId\"\n"
    ") AS o";

// Columns of v_highlight_query a criterion may name.
constexpr std::array<std::string_view, 18> kCriterionColumns = {
    "highlightId",     "author",      "questionId", "brenkId",   "sourceId",
    "start",           "length",      "timestamp",  "highlightAuthor", "brenkAuthor",
    "level",           "keyId",       "valueId",    "value",     "highlightDate",
    "brenkDate",       "sourceTitle", "color"};

constexpr std::array<std::string_view, 6> kCriterionOperators = {"=", "!=", "<", "<=", ">", ">="};

// ^[+-]?([0-9]+([.][0-9]*)?|[.][0-9]+)$ scanned by hand: a regex matcher recurses per
// character, and a value of some thousand digits from a client runs the stack out.
bool IsNumber(std::string_view v) {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  auto digits = [&] {
    std::size_t from = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i - from;
  };
  std::size_t before = digits();
  if (i < v.size() && v[i] == '.') {
    ++i;
    std::size_t after = digits();
    if (before == 0 && after == 0) return false;
  } else if (before == 0) {
    return false;
  }
  return i == v.size();
}

using queries::SelectOrEmpty;

// Without a criterion nothing of v_highlight_query's group and metadata joins is asked for:
// each highlight once with its brenk's color (NULL when the brenk is gone) is what the grouped
// statement gives, as the highlight and brenk identifiers are primary keys. Reading it straight
// skips joining every highlight with all its metadata and grouping the product.
constexpr std::string_view kHighlightsWithColor =
    "SELECT t1.\"highlightId\", t1.author, t1.\"questionId\", t1.\"brenkId\", t1.\"sourceId\", "
    "t1.start, t1.length, t1.timestamp, t2.color\n"
    "FROM tbl_highlight AS t1\n"
    "LEFT JOIN tbl_brenk AS t2 ON t1.\"brenkId\" = t2.\"brenkId\"";

// The criteria statement; with a brenk it selects that brenk's highlights, without one the
// highlights of every brenk at once.
std::string CriteriaStatement(bool oneBrenk, const std::string& clause) {
  if (clause.empty()) {
    std::string sql(kHighlightsWithColor);
    if (oneBrenk) sql.append("\nWHERE t1.\"brenkId\" = ?");
    return sql;
  }
  std::string sql = "SELECT ";
  sql.append(kHighlightColumns);
  sql.append("\nFROM v_highlight_query\nWHERE ");
  sql.append(oneBrenk ? "\"brenkId\" = ?" : "1=1");
  sql.append(clause);
  sql.append("\nGROUP BY ");
  sql.append(kHighlightColumns);
  return sql;
}

}  // namespace

std::optional<CriterionClause> BuildCriterionClause(bool offlineDB, std::string_view fieldName,
                                                    std::string_view op, std::string_view value,
                                                    std::int64_t keyID) {
  CriterionClause c;
  if (fieldName.empty()) return c;
  if (std::find(kCriterionColumns.begin(), kCriterionColumns.end(), fieldName) ==
          kCriterionColumns.end() ||
      std::find(kCriterionOperators.begin(), kCriterionOperators.end(), op) ==
          kCriterionOperators.end()) {
    return std::nullopt;
  }
  // Both come from the fixed sets above, so they can be written into the text.
  std::string col = "\"" + std::string(fieldName) + "\"";
  std::string o(op);
  std::string v(value);

  if (fieldName == "brenkDate" || fieldName == "highlightDate") {
    // Stored times begin with the calendar day, so a day compares against its first and last
    // second.
    if (op == "=") {
      c.sql = " AND " + col + " < ? AND " + col + " > ?";
      c.args = {v + " 23:59:59", v + " 00:00"};
    } else if (op == "!=") {
      c.sql = " AND (" + col + " > ? OR " + col + " < ?)";
      c.args = {v + " 23:59:59", v + " 00:00"};
    } else if (op == ">" || op == "<=") {
      c.sql = " AND " + col + " " + o + " ?";
      c.args = {v + " 23:59:59"};
    } else {
      c.sql = " AND " + col + " " + o + " ?";
      c.args = {v};
    }
    return c;
  }

  if (keyID != -1) c.sql = " AND \"keyId\"=" + std::to_string(keyID);
  if (op == "=" || op == "!=") {
    c.sql += " AND " + col + " " + o + " ?";
  } else {
    if (!IsNumber(value)) return std::nullopt;
    if (offlineDB) {
      c.sql += " AND CAST(" + col + " AS NUMERIC) " + o + " ?";
    } else {
      // A stored value that is no number compares as 0 instead of failing the statement, as
      // SQLite's cast makes it; a missing one (NULL, also a row the joins found nothing for)
      // stays NULL and meets no comparison, as on SQLite.
      c.sql += " AND (CASE WHEN " + col +
               "::text ~ E'^[+-]?([0-9]+([.][0-9]*)?|[.][0-9]+)$' THEN CAST(" + col +
               " AS NUMERIC) WHEN " + col + " IS NOT NULL THEN 0 END) " + o + " ?";
    }
  }
  c.args.emplace_back(std::move(v));
  return c;
}

namespace {

// The per-author coverages summed in one pass over the highlights instead of a grouped
// statement, which sorts every highlight by its author text. The groups are those of the
// statements: by brenk identifier (or none) and by author, NULL and the empty author apart.
// Any value the pass does not reproduce exactly (no integer where one is expected, a text
// that is none, a sum beyond 64 bits, where the engines convert or fail in their own ways)
// makes the caller run the statement instead.
class CoverageReader final : public storage::RowHandler {
 public:
  explicit CoverageReader(bool per_brenk) : per_brenk_(per_brenk) {}

  void Columns(std::span<const std::string_view>) override {}
  void Row(std::span<const storage::ValueRef> cells) override {
    if (!exact || cells.size() != 3) {
      exact = false;
      return;
    }
    const std::int64_t* brenk = std::get_if<std::int64_t>(&cells[0].Get());
    const std::string_view* author = cells[1].IfText();
    const std::int64_t* length = std::get_if<std::int64_t>(&cells[2].Get());
    if ((!brenk && !cells[0].IsNull()) || (!author && !cells[1].IsNull()) ||
        (!length && !cells[2].IsNull())) {
      exact = false;
      return;
    }
    // The key: brenk (when grouped by it) and author, each with a mark for NULL.
    key_.clear();
    if (per_brenk_) {
      key_.push_back(brenk ? '1' : '0');
      if (brenk) key_.append(reinterpret_cast<const char*>(brenk), sizeof *brenk);
    }
    key_.push_back(author ? '1' : '0');
    if (author) key_.append(*author);
    auto [it, fresh] = index_.try_emplace(key_, groups.size());
    if (fresh) {
      Group g;
      g.has_brenk = per_brenk_ && brenk;
      g.brenk = g.has_brenk ? *brenk : 0;
      g.author = author ? std::string(*author) : "[UNKNOWN]";
      groups.push_back(std::move(g));
    }
    Group& g = groups[it->second];
    ++g.rows;
    if (length) {
      ++g.with_length;
      bool overflow = __builtin_add_overflow(g.len, *length, &g.len) ||
                      __builtin_add_overflow(total, *length, &total);
      if (brenk && per_brenk_) {
        std::int64_t& brenk_total = brenk_totals[*brenk];
        overflow = overflow || __builtin_add_overflow(brenk_total, *length, &brenk_total);
      }
      if (overflow) exact = false;
    }
  }

  struct Group {
    bool has_brenk = false;
    std::int64_t brenk = 0;
    std::string author;
    std::int64_t len = 0;
    std::int64_t rows = 0;
    std::int64_t with_length = 0;
  };
  std::vector<Group> groups;  // in order of first appearance
  std::unordered_map<std::int64_t, std::int64_t> brenk_totals;
  std::int64_t total = 0;
  bool exact = true;

 private:
  bool per_brenk_;
  std::string key_;
  std::unordered_map<std::string, std::size_t> index_;
};

constexpr std::string_view kCoverageScan = "SELECT \"brenkId\", author, length FROM tbl_highlight";

}  // namespace

std::vector<HighlightCoverage> HighlightsCoverageByAuthor(storage::Executor& db) {
  utils::HugePageScope huge_pages;
  CoverageReader reader(false);
  if (!db.EachRow(kCoverageScan, {}, reader).ok()) return {};
  if (!reader.exact) return SelectOrEmpty<HighlightCoverage>(db, kCoverageByAuthor);
  std::vector<HighlightCoverage> out;
  out.reserve(reader.groups.size());
  for (CoverageReader::Group& g : reader.groups) {
    out.push_back({0, std::move(g.author), g.len, reader.total, g.with_length});
  }
  // ORDER BY len DESC; equal lengths in no particular order, here that of first appearance.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Len > b.Len; });
  return out;
}

std::vector<HighlightCoverage> HighlightsCoverageByBrenk(storage::Executor& db) {
  utils::HugePageScope huge_pages;
  return SelectOrEmpty<HighlightCoverage>(db, kCoverageByBrenk);
}

std::vector<HighlightCoverage> HighlightsCoverageByBrenkAndAuthor(storage::Executor& db) {
  utils::HugePageScope huge_pages;
  CoverageReader reader(true);
  if (!db.EachRow(kCoverageScan, {}, reader).ok()) return {};
  if (!reader.exact) return SelectOrEmpty<HighlightCoverage>(db, kCoverageByBrenkAndAuthor);
  std::vector<CoverageReader::Group>& groups = reader.groups;
  // ORDER BY "brenkId", len DESC, with the NULL brenk where the engine sorts NULL: first in
  // SQLite, last in PostgreSQL. Equal lengths of a brenk in order of first appearance.
  const bool null_first = db.IsSQLite();
  std::stable_sort(groups.begin(), groups.end(), [null_first](const auto& a, const auto& b) {
    if (a.has_brenk != b.has_brenk) return null_first ? !a.has_brenk : a.has_brenk;
    if (a.brenk != b.brenk) return a.brenk < b.brenk;
    return a.len > b.len;
  });
  std::vector<HighlightCoverage> out;
  out.reserve(groups.size());
  for (CoverageReader::Group& g : groups) {
    // A NULL brenk equals no brenk, so the per-brenk total of the statement is 0 for it.
    std::int64_t total = g.has_brenk ? reader.brenk_totals[g.brenk] : 0;
    out.push_back({g.brenk, std::move(g.author), g.len, total, g.rows});
  }
  return out;
}

std::vector<Highlight> HighlightQueryListWithCriteria(storage::Executor& db, bool offlineDB,
                                                      std::int64_t brenkID,
                                                      std::string_view fieldName,
                                                      std::string_view op, std::string_view value,
                                                      std::int64_t keyID) {
  utils::HugePageScope huge_pages;
  std::optional<CriterionClause> clause =
      BuildCriterionClause(offlineDB, fieldName, op, value, keyID);
  if (!clause) return {};
  storage::Values args;
  args.reserve(clause->args.size() + 1);
  args.emplace_back(brenkID);
  for (storage::Value& a : clause->args) args.push_back(std::move(a));
  return SelectOrEmpty<Highlight>(db, CriteriaStatement(true, clause->sql), args);
}

std::optional<std::vector<Brenk>> BrenksWithHighlightsAndCritera(storage::Executor& db,
                                                                 bool offlineDB,
                                                                 std::string_view fieldName,
                                                                 std::string_view op,
                                                                 std::string_view value,
                                                                 std::int64_t keyID) {
  utils::HugePageScope huge_pages;
  auto read = storage::Find<Brenk>(db, {}, "\"brenkId\"");
  if (!read) return std::nullopt;
  std::vector<Brenk> brenks = std::move(*read);
  std::unordered_map<std::int64_t, std::size_t> index;
  index.reserve(brenks.size());
  for (std::size_t i = 0; i < brenks.size(); ++i) {
    brenks[i].Highlights.emplace();
    index.emplace(brenks[i].ID, i);
  }

  // One statement for all brenks instead of one per brenk: the rows per brenk are the same,
  // and a large project does not pay a round trip per brenk.
  std::optional<CriterionClause> clause =
      BuildCriterionClause(offlineDB, fieldName, op, value, keyID);
  if (!clause || brenks.empty()) return brenks;
  // Each row goes straight into its brenk's list as the engine hands it over: a list of every
  // highlight first, then moved, cost the time and the memory of a second copy of them all.
  class IntoBrenks final : public storage::RowHandler {
   public:
    IntoBrenks(std::vector<Brenk>& brenks, const std::unordered_map<std::int64_t, std::size_t>& index)
        : brenks_(brenks), index_(index) {}
    void Columns(std::span<const std::string_view> names) override {
      Clear();  // of several statements, the last one's rows are the result
      map_ = storage::detail::ColumnMap(Highlight::Schema().Meta(), names);
    }
    void Row(std::span<const storage::ValueRef> cells) override {
      const storage::Table<Highlight>& t = Highlight::Schema();
      Highlight h;
      for (std::size_t i = 0; i < map_.size(); ++i) {
        if (map_[i] >= 0) t.Set(h, i, cells[static_cast<std::size_t>(map_[i])]);
      }
      auto it = index_.find(h.BrenkID);
      if (it != index_.end()) brenks_[it->second].Highlights->push_back(std::move(h));
    }
    void Clear() {
      for (Brenk& b : brenks_) b.Highlights->clear();
    }

   private:
    std::vector<Brenk>& brenks_;
    const std::unordered_map<std::int64_t, std::size_t>& index_;
    std::vector<int> map_;
  } into(brenks, index);
  const std::vector<storage::ValueRef> refs = storage::Refs(clause->args);
  if (!db.EachRow(CriteriaStatement(false, clause->sql), refs, into).ok()) into.Clear();
  return brenks;
}

namespace {

std::vector<std::int64_t> OverlapsByStatement(storage::Executor& db) {
  std::vector<std::int64_t> out;
  auto rows = db.Query(db.IsSQLite() ? kOverlaps : kOverlapsSemiJoin);
  if (!rows) return out;
  out.reserve(rows->Size());
  for (std::size_t r = 0; r < rows->Size(); ++r) {
    const storage::Value* v = rows->Get(r, "count");
    out.push_back(v ? v->AsInt().value_or(0) : 0);
  }
  return out;
}

}  // namespace

// The view pairs every highlight with every other of its source and question (quadratic, and
// seconds on a large project); one read of the highlights and a sweep per source and question
// give the same brenks in O(n log n).
std::vector<std::int64_t> BrenkIDListForBrenksWithOverlaps(storage::Executor& db) {
  utils::HugePageScope huge_pages;
  OverlapSpanReader reader;
  if (!db.EachRow(kOverlapSpans, {}, reader).ok()) return {};
  if (!reader.exact) return OverlapsByStatement(db);
  // The spans by (source, question) in one counting pass, then each group by start: many
  // small sorts instead of one over every highlight.
  std::vector<std::size_t> at(reader.group_sizes.size() + 1, 0);
  for (std::size_t g = 0; g < reader.group_sizes.size(); ++g) at[g + 1] = at[g] + reader.group_sizes[g];
  std::vector<OverlapSpan> spans(reader.spans.size());
  {
    std::vector<std::size_t> next(at.begin(), at.end() - 1);
    for (const OverlapSpan& s : reader.spans) spans[next[s.group]++] = s;
    std::vector<OverlapSpan>().swap(reader.spans);
  }
  std::vector<char> marked(spans.size(), 0);
  OverlapScratch scratch;
  for (std::size_t g = 0; g + 1 < at.size(); ++g) {
    auto first = spans.begin() + static_cast<std::ptrdiff_t>(at[g]);
    auto last = spans.begin() + static_cast<std::ptrdiff_t>(at[g + 1]);
    std::sort(first, last, [](const OverlapSpan& a, const OverlapSpan& b) { return a.start < b.start; });
    MarkOverlapping(std::span<const OverlapSpan>(spans).subspan(at[g], at[g + 1] - at[g]),
                    std::span<char>(marked).subspan(at[g], at[g + 1] - at[g]), scratch);
  }
  std::unordered_set<std::int64_t> seen;
  bool null_brenk = false;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (!marked[i]) continue;
    if (spans[i].has_brenk) {
      seen.insert(spans[i].brenk);
    } else {
      null_brenk = true;
    }
  }
  std::vector<std::int64_t> out(seen.begin(), seen.end());
  std::sort(out.begin(), out.end());
  // DISTINCT keeps one NULL brenk, read as 0, where each engine sorts NULL: first in SQLite,
  // last in PostgreSQL.
  if (null_brenk) out.insert(db.IsSQLite() ? out.begin() : out.end(), 0);
  return out;
}

std::vector<SourceMetadataKey> SourceMetadataKeysWithOverview(storage::Executor& db) {
  utils::HugePageScope huge_pages;
  auto read = storage::Find<SourceMetadataKey>(db, {}, "\"keyId\"");
  if (!read) return {};
  std::vector<SourceMetadataKey> keys = std::move(*read);
  if (keys.empty()) return keys;
  std::unordered_map<std::int64_t, std::size_t> index;
  index.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) index.emplace(keys[i].ID, i);

  // One statement for all keys, each row handed to its key in the database's order.
  auto rows = db.Query(kMetadataOverview);
  if (!rows) return keys;
  int key_col = rows->ColumnIndex("keyId");
  if (key_col < 0) return keys;
  std::vector<int> map =
      storage::detail::ColumnMap(SourceMetadataOverview::Schema().Meta(), *rows);
  for (std::size_t r = 0; r < rows->Size(); ++r) {
    std::optional<std::int64_t> key = rows->At(r, static_cast<std::size_t>(key_col)).AsInt();
    if (!key) continue;
    auto it = index.find(*key);
    if (it == index.end()) continue;
    SourceMetadataOverview row;
    storage::ScanRow(*rows, r, map, row);
    keys[it->second].MetadataOverview.push_back(std::move(row));
  }
  return keys;
}

}  // namespace models::types
