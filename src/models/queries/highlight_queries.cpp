#include "models/queries/highlight_queries.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "models/queries/id_list.hpp"
#include "models/queries/integer_cells.hpp"
#include "models/queries/select_or_empty.hpp"
#include "storage/mapper.hpp"

namespace models::queries {

namespace {

// The window statements, with "%[1]d" standing for the window's offset and "%[2]d" for its
// length. They are never formatted: WindowStatement binds both (an offset of -10 written into
// "t1.start-%[1]d" would make "--10", the start of an SQL comment).
// Besides the conditions on the window-relative positions, which no index can serve, each says
// "t1.start < offset + length" outright, which the others imply (a row must end after its start
// and before the window's end): with the source and question it lets the engine range over the
// index on (source, question, start) that the open adds, instead of reading every highlight.
constexpr std::string_view kWindowSQLite =
    "SELECT %[columns],\n"
    "\toffset_start AS start, offset_length AS length, %[tail]\n"
    "FROM (\n"
    "\tSELECT t1.*,\n"
    "\t\tMAX(0, t1.start-%[1]d) AS offset_start,\n"
    "\t\tMIN(t1.start+t1.length-%[1]d, %[2]d) AS offset_end,\n"
    "\t\tMIN(t1.start+t1.length-%[1]d, %[2]d)-MAX(0, t1.start-%[1]d) AS offset_length\n"
    "\tFROM %[from] AS t1\n"
    "\tWHERE t1.\"sourceId\"=%[source]\n"
    "\t\tAND t1.\"questionId\"=%[question]\n"
    "\t\tAND t1.start < (%[1]d+%[2]d)\n"
    "\t\tAND offset_start >= 0\n"
    "\t\tAND offset_end > offset_start\n"
    "\t\tAND offset_start < (%[1]d+%[2]d)\n"
    "\tORDER BY offset_start, offset_end)";

constexpr std::string_view kWindowPostgres =
    "SELECT %[columns],\n"
    "\toffset_start AS start, offset_length AS length, %[tail]\n"
    "FROM (\n"
    "\tSELECT t1.*,\n"
    "\t\tGREATEST(0, t1.start-%[1]d) AS offset_start,\n"
    "\t\tLEAST(t1.start+t1.length-%[1]d, %[2]d) AS offset_end,\n"
    "\t\tLEAST(t1.start+t1.length-%[1]d, %[2]d)-GREATEST(0, t1.start-%[1]d) AS offset_length\n"
    "\tFROM %[from] AS t1\n"
    "\tWHERE t1.\"sourceId\"=%[source]\n"
    "\t\tAND t1.\"questionId\"=%[question]\n"
    "\t\tAND t1.start < (%[1]d+%[2]d)\n"
    "\t\tAND GREATEST(0, t1.start-%[1]d) >= 0\n"
    "\t\tAND LEAST(t1.start+t1.length-%[1]d, %[2]d) > GREATEST(0, t1.start-%[1]d)\n"
    "\t\tAND GREATEST(0, t1.start-%[1]d) < (%[1]d+%[2]d)\n"
    "\tORDER BY offset_start, offset_end) AS a";

struct WindowKind {
  std::string_view columns;
  std::string_view tail;
  std::string_view from;
};
constexpr WindowKind kHighlightWindow{
    "\"highlightId\", \"author\", \"questionId\", \"brenkId\", \"sourceId\"", "timestamp, color",
    "v_highlight"};
constexpr WindowKind kMemoWindow{
    "\"memoId\", \"author\", \"content\", \"questionId\", \"sourceId\"", "timestamp", "tbl_memo"};

// A window statement with a "?" for every value and the order in which the values are bound.
// PostgreSQL is told the placeholders' type: an untyped "$9+$10" has no operator to choose.
enum class Slot { kOffset, kLength, kSource, kQuestion };
struct Prepared {
  std::string sql;
  std::vector<Slot> slots;
};

Prepared PrepareWindow(std::string_view text, const WindowKind& kind, bool offlineDB) {
  struct Marker {
    std::string_view text;
    std::optional<Slot> slot;
    std::string_view replacement;
  };
  std::string_view number = offlineDB ? "?" : "CAST(? AS BIGINT)";
  const Marker markers[] = {
      {"%[1]d", Slot::kOffset, number},       {"%[2]d", Slot::kLength, number},
      {"%[source]", Slot::kSource, "?"},      {"%[question]", Slot::kQuestion, "?"},
      {"%[columns]", std::nullopt, kind.columns}, {"%[tail]", std::nullopt, kind.tail},
      {"%[from]", std::nullopt, kind.from},
  };
  Prepared p;
  for (std::size_t i = 0; i < text.size();) {
    const Marker* hit = nullptr;
    if (text[i] == '%') {
      for (const Marker& m : markers) {
        if (text.substr(i, m.text.size()) == m.text) hit = &m;
      }
    }
    if (!hit) {
      p.sql.push_back(text[i++]);
      continue;
    }
    p.sql.append(hit->replacement);
    if (hit->slot) p.slots.push_back(*hit->slot);
    i += hit->text.size();
  }
  return p;
}

const Prepared& Window(const WindowKind& kind, bool offlineDB) {
  static const Prepared statements[2][2] = {
      {PrepareWindow(kWindowPostgres, kHighlightWindow, false),
       PrepareWindow(kWindowSQLite, kHighlightWindow, true)},
      {PrepareWindow(kWindowPostgres, kMemoWindow, false),
       PrepareWindow(kWindowSQLite, kMemoWindow, true)},
  };
  return statements[&kind == &kMemoWindow ? 1 : 0][offlineDB ? 1 : 0];
}

template <class T>
std::vector<T> WindowRows(storage::Executor& db, const Prepared& p, const SourceWindow& w) {
  storage::Values args;
  args.reserve(p.slots.size());
  for (Slot s : p.slots) {
    switch (s) {
      case Slot::kOffset: args.emplace_back(w.offset); break;
      case Slot::kLength: args.emplace_back(w.length); break;
      case Slot::kSource: args.emplace_back(w.sourceID); break;
      case Slot::kQuestion: args.emplace_back(w.questionID); break;
    }
  }
  return SelectOrEmpty<T>(db, p.sql, args);
}

constexpr std::string_view kOverlapCount =
    "SELECT COUNT(\"brenkId\") AS count\n"
    "FROM tbl_highlight,\n"
    "\t(SELECT \"brenkId\" AS inner_brenk_id, \"sourceId\" AS inner_source_id, start AS inner_start, "
    "length AS inner_length,\n"
    "\t\t(start + length) AS inner_end, \"questionId\" AS inner_question_id\n"
    "\tFROM tbl_highlight\n"
    "\tWHERE \"brenkId\" = ?) AS a\n"
    "WHERE \"sourceId\" = inner_source_id\n"
    "\tAND \"questionId\" = inner_question_id\n"
    "\tAND \"brenkId\" = ?\n"
    "\tAND start < inner_end\n"
    "\tAND (start + length) > inner_start\n"
    "GROUP BY \"brenkId\"";

// The highlights of both brenks: the pairs are counted from them with one sort per source and
// question instead of the statement's join of every highlight of one brenk with every highlight
// of the other (minutes for a hundred thousand mutually overlapping highlights).
constexpr std::string_view kOverlapPairCandidates =
    "SELECT \"brenkId\", \"sourceId\", \"questionId\", start, length FROM tbl_highlight\n"
    "WHERE \"brenkId\" = ? OR \"brenkId\" = ?";

// Counts the pairs (h2 of the second brenk, h1 of the first) in one source and question with
// h2.start < h1.end and h2.end > h1.start, as the statement does. Per place the first brenk's
// ranges are taken in order of their start while the second's are taken in order of their end:
// those of h1 whose start lies before h2's end are in a Fenwick tree over their ends, which
// counts the ones ending after h2's start. Any sign of length is compared as the statement
// compares it. A row the statement reads otherwise (a value that is no integer, an end beyond 64
// bits, where the engines convert or fail in their own ways) makes `exact` false and the caller
// runs the statement; a row with an unknown value meets no comparison.
class OverlapPairCounter final : public IntegerRows<5> {
 public:
  OverlapPairCounter(std::int64_t first, std::int64_t second) : first_(first), second_(second) {}

  void Integers(const std::int64_t* (&v)[5]) override {
    if (!v[0] || !v[1] || !v[2] || !v[3] || !v[4]) return;
    std::int64_t end = 0;
    if (__builtin_add_overflow(*v[3], *v[4], &end)) {
      exact = false;
      return;
    }
    Range r{*v[1], *v[2], *v[3], end};
    // One brenk given twice: each of its highlights is on both sides.
    if (*v[0] == first_) firsts_.push_back(r);
    if (*v[0] == second_) seconds_.push_back(r);
  }

  std::int64_t Count() {
    auto place = [](const Range& r) { return std::tie(r.source, r.question); };
    std::sort(firsts_.begin(), firsts_.end(),
              [&](const Range& a, const Range& b) { return std::tie(a.source, a.question, a.start) < std::tie(b.source, b.question, b.start); });
    std::sort(seconds_.begin(), seconds_.end(),
              [&](const Range& a, const Range& b) { return std::tie(a.source, a.question, a.end) < std::tie(b.source, b.question, b.end); });
    std::int64_t pairs = 0;
    std::vector<std::int64_t> ends;
    std::vector<std::int64_t> tree;
    std::size_t i = 0, j = 0;
    while (i < firsts_.size() && j < seconds_.size()) {
      if (place(firsts_[i]) < place(seconds_[j])) {
        ++i;
        continue;
      }
      if (place(seconds_[j]) < place(firsts_[i])) {
        ++j;
        continue;
      }
      std::size_t i_end = i, j_end = j;
      while (i_end < firsts_.size() && place(firsts_[i_end]) == place(firsts_[i])) ++i_end;
      while (j_end < seconds_.size() && place(seconds_[j_end]) == place(seconds_[j])) ++j_end;
      ends.clear();
      for (std::size_t k = i; k < i_end; ++k) ends.push_back(firsts_[k].end);
      std::sort(ends.begin(), ends.end());
      tree.assign(ends.size() + 1, 0);
      std::int64_t inserted = 0;
      std::size_t next = i;
      for (std::size_t k = j; k < j_end; ++k) {
        const Range& h2 = seconds_[k];
        for (; next < i_end && firsts_[next].start < h2.end; ++next, ++inserted) {
          auto at = std::lower_bound(ends.begin(), ends.end(), firsts_[next].end) - ends.begin();
          for (std::size_t t = static_cast<std::size_t>(at) + 1; t < tree.size(); t += t & (~t + 1)) ++tree[t];
        }
        // Inserted ranges ending at or before h2's start do not pair.
        auto upto = std::upper_bound(ends.begin(), ends.end(), h2.start) - ends.begin();
        std::int64_t not_after = 0;
        for (std::size_t t = static_cast<std::size_t>(upto); t > 0; t -= t & (~t + 1)) not_after += tree[t];
        pairs += inserted - not_after;
      }
      i = i_end;
      j = j_end;
    }
    return pairs;
  }

 private:
  struct Range {
    std::int64_t source, question, start, end;
  };
  std::int64_t first_, second_;
  std::vector<Range> firsts_, seconds_;
};

constexpr std::string_view kMaxHighlightsCount =
    "SELECT COUNT(*) AS count FROM tbl_highlight GROUP BY \"brenkId\" ORDER BY count DESC LIMIT 1";

// Per source of the brenk: its highlights there, all highlights there, and the source's title.
// Each highlight is one row of tbl_highlight, so counting rows there gives the distinct counts
// that v_highlight_query (one row per group membership and metadata assignment) needs DISTINCT
// for; and the counts of all highlights are taken once for the brenk's sources, where a
// correlated count over the view would scan every highlight once per source. The source is
// grouped by as "+t1.sourceId": by the bare column, SQLite walks all highlights in the order of
// the window index, a row lookup each, instead of scanning the table for the brenk's.
constexpr std::string_view kOverviewPerSource =
    "SELECT COUNT(*) AS \"brenkHighlights\",\n"
    "\tCOALESCE(MAX(s.n), 0) AS \"sourceHighlights\",\n"
    "\tt2.title AS \"sourceTitle\"\n"
    "FROM tbl_highlight AS t1\n"
    "LEFT JOIN tbl_source AS t2 ON t1.\"sourceId\" = t2.\"sourceId\"\n"
    "LEFT JOIN (\n"
    "\tSELECT \"sourceId\", COUNT(*) AS n FROM tbl_highlight\n"
    "\tWHERE \"sourceId\" IN (SELECT \"sourceId\" FROM tbl_highlight WHERE \"brenkId\" = ?)\n"
    "\tGROUP BY \"sourceId\"\n"
    ") AS s ON s.\"sourceId\" = t1.\"sourceId\"\n"
    "WHERE t1.\"brenkId\" = ?\n"
    "GROUP BY +t1.\"sourceId\", t2.title";

std::int64_t CountOrZero(storage::Executor& db, std::string_view sql, const storage::Values& args) {
  types::Count c;
  (void)storage::SelectFirst(db, c, sql, args);  // no row: 0
  return c.Count;
}

std::string BySourceQuestionAndBrenks(bool sqlite) {
  return "SELECT * FROM v_highlight WHERE \"sourceId\"=? AND \"questionId\"=? AND " +
         InIDList(sqlite, "\"brenkId\"") + " ORDER BY \"sourceId\", \"questionId\"";
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<types::Highlight> HighlightListWithOffset(storage::Executor& db, bool offlineDB,
                                                      const SourceWindow& w) {
  return WindowRows<types::Highlight>(db, Window(kHighlightWindow, offlineDB), w);
}

std::vector<types::Memo> MemoListWithOffset(storage::Executor& db, bool offlineDB,
                                            const SourceWindow& w) {
  return WindowRows<types::Memo>(db, Window(kMemoWindow, offlineDB), w);
}

std::string_view WindowStatement(bool memo, bool offlineDB) {
  return Window(memo ? kMemoWindow : kHighlightWindow, offlineDB).sql;
}

std::optional<std::vector<std::int64_t>> ParseBrenkIDs(std::string_view text) {
  std::vector<std::int64_t> ids;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    while (!item.empty() && IsBlank(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsBlank(item.back())) item.remove_suffix(1);
    // from_chars takes a minus but no plus sign.
    if (!item.empty() && item.front() == '+' && item.size() > 1 && item[1] != '-') item.remove_prefix(1);
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size()) return std::nullopt;
    ids.push_back(id);
    if (comma == std::string_view::npos) return ids;
    pos = comma + 1;
  }
}

std::vector<types::Highlight> HighlightListBySourceQuestionAndBrenks(
    storage::Executor& db, std::int64_t sourceID, std::int64_t questionID,
    std::span<const std::int64_t> brenkIDs) {
  if (brenkIDs.empty()) return {};
  // The list is one bound value, whatever its length: the text is one fixed statement per engine.
  const bool sqlite = db.IsSQLite();
  static const std::string kSQLite = BySourceQuestionAndBrenks(true);
  static const std::string kPostgres = BySourceQuestionAndBrenks(false);
  return SelectOrEmpty<types::Highlight>(db, sqlite ? kSQLite : kPostgres,
                                         {sourceID, questionID, IDListValue(sqlite, brenkIDs)});
}

std::int64_t HighlightOverlapCount(storage::Executor& db, std::int64_t brenkID1,
                                   std::int64_t brenkID2) {
  OverlapPairCounter counter(brenkID1, brenkID2);
  const storage::ValueRef args[] = {storage::ValueRef(brenkID1), storage::ValueRef(brenkID2)};
  if (!db.EachRow(kOverlapPairCandidates, args, counter).ok()) return 0;
  if (counter.exact) return counter.Count();
  return HighlightOverlapCountStatement(db, brenkID1, brenkID2);
}

std::int64_t HighlightOverlapCountStatement(storage::Executor& db, std::int64_t brenkID1,
                                            std::int64_t brenkID2) {
  return CountOrZero(db, kOverlapCount, {brenkID1, brenkID2});
}

std::int64_t MaxHighlightsCount(storage::Executor& db) {
  return CountOrZero(db, kMaxHighlightsCount, {});
}

std::vector<types::HighlightOverview> HighlightsOverviewPerSourceForBrenk(storage::Executor& db,
                                                                         std::int64_t brenkID) {
  return SelectOrEmpty<types::HighlightOverview>(db, kOverviewPerSource, {brenkID, brenkID});
}

}  // namespace models::queries
