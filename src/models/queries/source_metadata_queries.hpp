#pragma once
// Metadata reads for reports: the assignments of one source, and the overview of the values of
// one key, over all sources or over the highlights of chosen brenks. None reports a failure: a
// failed statement gives the empty list.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "models/types/result_rows.hpp"
#include "storage/connection.hpp"

namespace models::queries {

// One row per assignment of the source with the key's and the value's text, ordered by key
// identifier, then value text.
std::vector<types::SourceMetadataExtended> SourceMetadataListForReport(storage::Executor& db, std::int64_t sourceID);

// One row per value of the key that v_metadata_overview lists, with its counts and the factors
// valueOccurrences/sourcesCount and valueOccurrences/keyOccurrences (0.0 where a divisor is 0).
std::vector<types::SourceMetadataExtended> SourceMetadataOverviewForKeyID(storage::Executor& db, std::int64_t keyID);

// Per value text of the key: how often a highlight of the chosen brenks meets an assignment of
// that value to its source (valueOccurrences), with the number of highlights of those brenks
// (sourcesOccurrences). No brenks: the empty list, without a statement.
std::vector<types::SourceMetadataExtended> SourceMetadataOverviewForKeyAndBrenksID(
    storage::Executor& db, std::int64_t keyID, std::span<const std::int64_t> brenkIDs);

// The identifiers as the IN list of a statement: decimal integers separated by ", ".
std::string IntegerList(std::span<const std::int64_t> ids);

}  // namespace models::queries
