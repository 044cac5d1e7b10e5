#include "models/queries/brenk_queries.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "models/queries/integer_cells.hpp"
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

// The highlights of every source the brenk has highlights in: the overlap count is computed from
// them with one sort per source and question instead of the statement's join of each of the
// brenk's highlights with every highlight (minutes for a hundred thousand highlights).
constexpr std::string_view kOverlapCandidates =
    "SELECT \"brenkId\", \"sourceId\", \"questionId\", start, length FROM tbl_highlight\n"
    "WHERE \"sourceId\" IN (SELECT \"sourceId\" FROM tbl_highlight WHERE \"brenkId\" = ?)";

// Counts the other brenks with a highlight h2 that the statement pairs with a highlight h1 of
// the brenk in the same source and question: h1 starts in [h2.start, h2.end), or h1 starts at
// or before h2.end and ends after h2.start. For each h2 the first is one binary search among
// the starts of the brenk's highlights there, the second one more search and the greatest end
// among the highlights starting at or before h2.end. Rows the statement compares otherwise
// (a value that is no integer, or an end beyond 64 bits, where the
// engines convert or fail in their own ways) make `exact` false and the caller runs the statement.
class OverlapCounter final : public IntegerRows<5> {
 public:
  explicit OverlapCounter(std::int64_t brenk) : brenk_(brenk) {}

  void Integers(const std::int64_t* (&v)[5]) override {
    if (!v[0] || !v[1] || !v[2] || !v[3]) return;  // meets no comparison
    const bool is_mine = *v[0] == brenk_;
    // Without a length a highlight of the brenk still meets the first comparison, which reads
    // its start only; one of another brenk meets none.
    std::int64_t end = std::numeric_limits<std::int64_t>::min();
    if (!v[4]) {
      if (is_mine) mine_.push_back({*v[1], *v[2], *v[3], end, *v[0]});
      return;
    }
    if (__builtin_add_overflow(*v[3], *v[4], &end)) {
      exact = false;
      return;
    }
    Range r{*v[1], *v[2], *v[3], end, *v[0]};
    (is_mine ? mine_ : others_).push_back(r);
  }

  std::int64_t Count() {
    auto by_place = [](const Range& a, const Range& b) {
      return std::tie(a.source, a.question, a.start) < std::tie(b.source, b.question, b.start);
    };
    std::sort(mine_.begin(), mine_.end(), by_place);
    // The greatest end among the brenk's highlights up to each one, within its place.
    std::vector<std::int64_t> greatest(mine_.size());
    for (std::size_t i = 0; i < mine_.size(); ++i) {
      bool same = i > 0 && mine_[i - 1].source == mine_[i].source && mine_[i - 1].question == mine_[i].question;
      greatest[i] = same ? std::max(greatest[i - 1], mine_[i].end) : mine_[i].end;
    }
    std::unordered_set<std::int64_t> brenks;
    for (const Range& h2 : others_) {
      if (brenks.count(h2.brenk)) continue;
      auto place_less = [](const Range& a, const Range& b) {
        return std::tie(a.source, a.question) < std::tie(b.source, b.question);
      };
      auto [first, last] = std::equal_range(mine_.begin(), mine_.end(), h2, place_less);
      if (first == last) continue;
      auto by_start = [](const Range& a, std::int64_t s) { return a.start < s; };
      auto from = std::lower_bound(first, last, h2.start, by_start);
      bool hit = from != last && from->start < h2.end;
      if (!hit) {
        auto upto = std::upper_bound(first, last, h2.end, [](std::int64_t s, const Range& a) { return s < a.start; });
        hit = upto != first && greatest[static_cast<std::size_t>(upto - mine_.begin()) - 1] > h2.start;
      }
      if (hit) brenks.insert(h2.brenk);
    }
    return static_cast<std::int64_t>(brenks.size());
  }

 private:
  struct Range {
    std::int64_t source, question, start, end, brenk;
  };
  std::int64_t brenk_;
  std::vector<Range> mine_, others_;
};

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
  OverlapCounter counter(brenkID);
  const storage::ValueRef args[] = {storage::ValueRef(brenkID)};
  if (!db.EachRow(kOverlapCandidates, args, counter).ok()) return 0;
  if (counter.exact) return counter.Count();
  return OverlapCountStatement(db, brenkID);
}

std::int64_t OverlapCountStatement(storage::Executor& db, std::int64_t brenkID) {
  return CountOrZero(db, kOverlapCount, {brenkID, brenkID});
}

}  // namespace models::queries
