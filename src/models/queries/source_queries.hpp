#pragma once
// The coded length of sources: for each source that has highlights, the number of positions
// its highlights cover, from the sum of the longest highlight at each start minus the overlaps
// of highlights that start inside another one of the same question.
#include <cstdint>
#include <string>
#include <vector>

#include "models/types/result_rows.hpp"
#include "storage/connection.hpp"
#include "storage/result.hpp"

namespace models::queries {

// The statement of one engine, for every source (oneSource false) or for the source bound to
// its three placeholders (oneSource true: every read of tbl_highlight keeps only that source,
// so the work no longer grows with the rest of the project).
std::string SourceCodedLengthSQL(bool offlineDB, bool oneSource);

// One row per source with highlights; sourceID -1 for every source. The statement's failure is
// returned.
storage::Result<std::vector<types::SourceCodedLength>> SourcesCodedRangesLength(storage::Executor& db,
                                                                                bool offlineDB,
                                                                                std::int64_t sourceID);

}  // namespace models::queries
