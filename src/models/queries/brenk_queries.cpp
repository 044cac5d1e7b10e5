#include "models/queries/brenk_queries.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "storage/mapper.hpp"

namespace models::queries {

namespace {

// The hierarchy and the brenk of every highlight, in one statement so that both come from one
// state of the project. The highlights are counted per brenk here, in one pass; counting them
// in SQL per row of the hierarchy scans every highlight three times for each row, and grouping
// them in SQL sorts them all.
constexpr std::string_view kHierarchyAndHighlights =
    "SELECT 0 AS part, q0, q1, q2 FROM v_brenk_hierarchy\n"
    "UNION ALL\n"
    "SELECT 1, \"brenkId\", NULL, NULL FROM tbl_highlight";

class QuoteCounter final : public storage::RowHandler {
 public:
  void Columns(std::span<const std::string_view>) override {}
  void Row(std::span<const storage::ValueRef> cells) override {
    if (cells.size() < 4) return;
    std::optional<std::int64_t> part = cells[0].AsInt();
    std::optional<std::int64_t> q0 = cells[1].AsInt();
    if (!part || !q0) return;  // a highlight without brenk counts for none
    if (*part == 1) {
      ++counts_[*q0];
    } else {
      hierarchy_.push_back({*q0, cells[2].AsInt().value_or(-1), cells[3].AsInt().value_or(-1)});
    }
  }

  // Per brenk, in the order of its first row: its own highlights, and those plus, for each
  // child, the child's and its children's.
  std::vector<types::KeyValue> Result() const {
    std::vector<types::KeyValue> out;
    std::unordered_map<std::int64_t, std::size_t> index;
    std::unordered_set<std::pair<std::int64_t, std::int64_t>, PairHash> seen;
    for (const Link& l : hierarchy_) {
      auto [it, fresh] = index.try_emplace(l.q0, out.size());
      if (fresh) {
        std::int64_t own = Count(l.q0);
        out.push_back({l.q0, own, own});
      }
      types::KeyValue& row = out[it->second];
      // Each child once, however many grandchildren give it rows.
      if (seen.insert({l.q0, l.q1}).second) row.Subvalue += Count(l.q1);
      row.Subvalue += Count(l.q2);
    }
    return out;
  }

 private:
  struct Link {
    std::int64_t q0, q1, q2;
  };
  struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const {
      return std::hash<std::int64_t>()(p.first) * 31 + std::hash<std::int64_t>()(p.second);
    }
  };
  std::int64_t Count(std::int64_t brenk) const {
    auto it = counts_.find(brenk);
    return it == counts_.end() ? 0 : it->second;
  }

  std::unordered_map<std::int64_t, std::int64_t> counts_;
  std::vector<Link> hierarchy_;
};

constexpr std::string_view kHasChildren = "SELECT COUNT(*) AS count FROM tbl_brenk WHERE \"parentBrenkId\" = ?";

// The pairs of v_highlight_overlap whose main highlight belongs to the brenk, with the view's
// condition written out: the brenk's highlights are read once and each other highlight is
// matched against them, where the view would pair up the highlights of the whole project
// before keeping the brenk's.
constexpr std::string_view kOverlapCount =
    "WITH t1 AS MATERIALIZED (SELECT \"highlightId\", \"sourceId\", \"questionId\", start, length\n"
    "\tFROM tbl_highlight WHERE \"brenkId\" = ?)\n"
    "SELECT COUNT(DISTINCT t2.\"brenkId\") AS count\n"
    "FROM t1, tbl_highlight AS t2\n"
    "WHERE t1.\"highlightId\" != t2.\"highlightId\"\n"
    "\tAND t1.\"sourceId\" = t2.\"sourceId\"\n"
    "\tAND t1.\"questionId\" = t2.\"questionId\"\n"
    "\tAND ((t1.start >= t2.start AND t1.start < (t2.start + t2.length))\n"
    "\t\tOR (t1.start + t1.length > t2.start AND t1.start <= (t2.start + t2.length)))\n"
    "\tAND t2.\"brenkId\" != ?";

std::int64_t CountOrZero(storage::Executor& db, std::string_view sql, const storage::Values& args) {
  auto v = db.QueryScalar(sql, args);
  if (!v) return 0;
  return v->AsInt().value_or(0);
}

}  // namespace

std::vector<types::KeyValue> QuoteCountsInBrenks(storage::Executor& db) {
  QuoteCounter counter;
  if (!db.EachRow(kHierarchyAndHighlights, {}, counter).ok()) return {};
  return counter.Result();
}

std::int64_t BrenkHasChildren(storage::Executor& db, std::int64_t parentBrenkID) {
  return CountOrZero(db, kHasChildren, {parentBrenkID});
}

std::int64_t BrenkOverlappingCount(storage::Executor& db, std::int64_t brenkID) {
  return CountOrZero(db, kOverlapCount, {brenkID, brenkID});
}

}  // namespace models::queries
