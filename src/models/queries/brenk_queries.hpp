#pragma once
// Reads behind the brenk fields of the query root and the highlight counts per brenk. None of
// them reports a failure: a failed statement gives the empty list or 0.
#include <cstdint>
#include <vector>

#include "models/types/result_rows.hpp"
#include "storage/connection.hpp"

namespace models::queries {

// Per brenk of the hierarchy: key = the brenk, value = its own highlights, subvalue = those plus
// the highlights of each child and each grandchild. In the database's order.
std::vector<types::KeyValue> QuoteCountsInBrenks(storage::Executor& db);

// The number of brenks whose parent is parentBrenkID (-1: the root brenks).
std::int64_t BrenkHasChildren(storage::Executor& db, std::int64_t parentBrenkID);

// The number of other brenks with a highlight that overlaps a highlight of brenkID in the same
// source and question.
std::int64_t BrenkOverlappingCount(storage::Executor& db, std::int64_t brenkID);
// The same count by the statement that pairs each of the brenk's highlights with every other
// (what BrenkOverlappingCount falls back to for values it does not reproduce exactly).
std::int64_t OverlapCountStatement(storage::Executor& db, std::int64_t brenkID);

}  // namespace models::queries
