#pragma once
// Raw reads of highlights and memos for the live queries: source windows, lists by several
// brenks, overlap and highest counts, and the per-source overview of one brenk. None of them
// writes or reports a failure: a failed statement gives the empty list or 0.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "models/types/highlight.hpp"
#include "models/types/memo.hpp"
#include "models/types/result_rows.hpp"
#include "storage/connection.hpp"

namespace models::queries {

// A window of a source: the positions from `offset` up to `offset + length`, the end excluded.
struct SourceWindow {
  std::int64_t sourceID = 0;
  std::int64_t questionID = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// The highlights (with their brenk's color) or memos of the window's source and question that
// reach into the window, cut at its edges, with start and length relative to the window; in
// ascending order of the relative start, then end. Rows of length 0 are left out. offlineDB
// chooses the SQLite text, otherwise the PostgreSQL one.
std::vector<types::Highlight> HighlightListWithOffset(storage::Executor& db, bool offlineDB,
                                                      const SourceWindow& w);
std::vector<types::Memo> MemoListWithOffset(storage::Executor& db, bool offlineDB,
                                            const SourceWindow& w);

// The text of the window statement that the two reads above run, with a "?" for each value: for
// the query plans of tests and benchmarks.
std::string_view WindowStatement(bool memo, bool offlineDB);

// The brenk identifiers of a comma-separated text ("3, 5,7"); blanks around an item are allowed.
// nullopt when the text is empty or an item is empty or not a (signed, 64-bit) integer.
std::optional<std::vector<std::int64_t>> ParseBrenkIDs(std::string_view text);

// The highlights (with their brenk's color) of one source and question whose brenk is one of
// brenkIDs; the empty list without a statement when brenkIDs is empty.
std::vector<types::Highlight> HighlightListBySourceQuestionAndBrenks(
    storage::Executor& db, std::int64_t sourceID, std::int64_t questionID,
    std::span<const std::int64_t> brenkIDs);

// The number of pairs (h2 of brenkID2, h1 of brenkID1) in one source and question whose ranges
// overlap (touching ranges do not); 0 when there are none.
std::int64_t HighlightOverlapCount(storage::Executor& db, std::int64_t brenkID1,
                                   std::int64_t brenkID2);
// The same count by the pair join alone: the fallback for values the count above cannot
// reproduce exactly, and the reference its tests compare with.
std::int64_t HighlightOverlapCountStatement(storage::Executor& db, std::int64_t brenkID1,
                                            std::int64_t brenkID2);

// The largest number of highlights that one brenk identifier has; 0 without highlights.
std::int64_t MaxHighlightsCount(storage::Executor& db);

// One row per source in which the brenk has highlights: its distinct highlights of that brenk,
// of any brenk, and the source's title; in the database's order.
std::vector<types::HighlightOverview> HighlightsOverviewPerSourceForBrenk(storage::Executor& db,
                                                                         std::int64_t brenkID);

}  // namespace models::queries
