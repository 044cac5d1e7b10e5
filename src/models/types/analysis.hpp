#pragma once
// Report analyses: figures computed from one open project database with raw SQL. None of them
// writes, and none reports a failure: a failed statement leaves its list empty.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/types/brenk.hpp"
#include "models/types/highlight.hpp"
#include "models/types/result_rows.hpp"
#include "models/types/source_metadata_key.hpp"
#include "storage/connection.hpp"
#include "storage/value.hpp"

namespace models::types {

// Per author: length sum and count of the highlights, with the project's total length.
std::vector<HighlightCoverage> HighlightsCoverageByAuthor(storage::Executor& db);
// Per brenk of tbl_brenk (also those without highlights), ascending brenk identifier.
std::vector<HighlightCoverage> HighlightsCoverageByBrenk(storage::Executor& db);
// Per brenk and author among the highlights, with each brenk's total length.
std::vector<HighlightCoverage> HighlightsCoverageByBrenkAndAuthor(storage::Executor& db);

// The highlights of brenk brenkID, narrowed by one criterion on a column of v_highlight_query
// (none when fieldName is empty). keyID -1 means any metadata key. A column or operator
// outside the known sets, or a non-numeric value for an ordering operator, gives the empty
// list without running a statement.
std::vector<Highlight> HighlightQueryListWithCriteria(storage::Executor& db, bool offlineDB,
                                                      std::int64_t brenkID,
                                                      std::string_view fieldName,
                                                      std::string_view op, std::string_view value,
                                                      std::int64_t keyID);

// Every brenk in ascending identifier order, each with its highlights under the criterion.
// Absent when the brenks cannot be read.
std::optional<std::vector<Brenk>> BrenksWithHighlightsAndCritera(storage::Executor& db,
                                                                 bool offlineDB,
                                                                 std::string_view fieldName,
                                                                 std::string_view op,
                                                                 std::string_view value,
                                                                 std::int64_t keyID);

// Identifiers of the brenks that have a highlight overlapping another one, ascending.
std::vector<std::int64_t> BrenkIDListForBrenksWithOverlaps(storage::Executor& db);

// Every metadata key in ascending identifier order with the overview of its values.
std::vector<SourceMetadataKey> SourceMetadataKeysWithOverview(storage::Executor& db);

// The criterion as SQL: a clause to append after the brenk condition, starting with " AND"
// (empty for no criterion), and the values bound to its placeholders in order. Column names
// and operators come only from fixed sets; the client's value is only ever bound.
struct CriterionClause {
  std::string sql;
  storage::Values args;
};
// nullopt when the criterion is refused.
std::optional<CriterionClause> BuildCriterionClause(bool offlineDB, std::string_view fieldName,
                                                    std::string_view op, std::string_view value,
                                                    std::int64_t keyID);

}  // namespace models::types
