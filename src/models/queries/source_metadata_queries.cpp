#include "models/queries/source_metadata_queries.hpp"

#include <string_view>
#include <utility>

#include "models/queries/id_list.hpp"
#include "models/queries/select_or_empty.hpp"
#include "storage/mapper.hpp"

namespace models::queries {

namespace {

constexpr std::string_view kListForReport =
    "SELECT key, value, t1.* FROM tbl_source_metadata AS t1\n"
    "LEFT JOIN tbl_source_metadata_value AS t2 ON t1.\"valueId\"=t2.\"valueId\"\n"
    "LEFT JOIN tbl_source_metadata_key AS t3 on t1.\"keyId\"=t3.\"keyId\"\n"
    "WHERE \"sourceId\"=? ORDER BY \"keyId\", value";

// A divisor of 0 (assignments left in a project without sources) gives the factor 0.0 on both
// engines, where PostgreSQL would otherwise fail the whole statement.
constexpr std::string_view kOverviewForKey =
    "SELECT *,\n"
    "COALESCE((\"valueOccurrences\"/NULLIF(CAST(\"sourcesCount\" AS FLOAT), 0)), 0.0) AS \"valueFactor\",\n"
    "COALESCE((\"valueOccurrences\"/NULLIF(CAST(\"keyOccurrences\" AS FLOAT), 0)), 0.0) AS \"keyFactor\"\n"
    "FROM v_metadata_overview WHERE \"keyId\"=?";

std::string OverviewForKeyAndBrenks(bool sqlite) {
  // The chosen brenks' highlights are read once into `a`, which the count and the join share;
  // each read of them is a pass over every highlight.
  return
      "WITH a AS MATERIALIZED (SELECT \"highlightId\", \"brenkId\", \"sourceId\"\n"
      "FROM tbl_highlight WHERE " +
      InIDList(sqlite, "\"brenkId\"") +
      ")\n"
      "SELECT\n"
      "COUNT(\"highlightId\") AS \"valueOccurrences\", value, \"sourcesOccurrences\"\n"
      "FROM tbl_source_metadata_value,\n"
      "( SELECT COUNT(\"highlightId\") AS \"sourcesOccurrences\" FROM a) AS so,\n"
      "( SELECT * FROM tbl_source_metadata, a\n"
      "WHERE\n"
      "a.\"sourceId\" = tbl_source_metadata.\"sourceId\" AND \"keyId\" = ?\n"
      ") AS b\n"
      "WHERE tbl_source_metadata_value.\"valueId\" = b.\"valueId\"\n"
      "GROUP BY value, \"sourcesOccurrences\"";
}

}  // namespace

std::string IntegerList(std::span<const std::int64_t> ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out;
}

std::vector<types::SourceMetadataExtended> SourceMetadataListForReport(storage::Executor& db, std::int64_t sourceID) {
  return SelectOrEmpty<types::SourceMetadataExtended>(db, kListForReport, {sourceID});
}

std::vector<types::SourceMetadataExtended> SourceMetadataOverviewForKeyID(storage::Executor& db, std::int64_t keyID) {
  return SelectOrEmpty<types::SourceMetadataExtended>(db, kOverviewForKey, {keyID});
}

std::vector<types::SourceMetadataExtended> SourceMetadataOverviewForKeyAndBrenksID(
    storage::Executor& db, std::int64_t keyID, std::span<const std::int64_t> brenkIDs) {
  // "IN ()" is no statement on PostgreSQL, and no highlight belongs to no brenk.
  if (brenkIDs.empty()) return {};
  // The list is one bound value, whatever its length: the text is one fixed statement per engine.
  const bool sqlite = db.IsSQLite();
  static const std::string kSQLite = OverviewForKeyAndBrenks(true);
  static const std::string kPostgres = OverviewForKeyAndBrenks(false);
  return SelectOrEmpty<types::SourceMetadataExtended>(db, sqlite ? kSQLite : kPostgres,
                                                      {IDListValue(sqlite, brenkIDs), keyID});
}


}  // namespace models::queries
