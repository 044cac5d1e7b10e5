/*
 * Describes the columns of the result rows, which the mapper fills from raw query output by column
 * name, and gives every row type except Count its JSON members. Each description has an empty
 * table name, which keeps these rows out of storage. Only two entries rename their JSON key.
 */
#include "models/types/result_rows.hpp"

#include <boost/json/value.hpp>

#include "storage/record_json.hpp"

namespace models::types {

const storage::Table<HighlightCoverage>& HighlightCoverage::Schema() {
  // Columns match fields by these name strings, so a query must alias its output to them, e.g. AS
  // "totalLen".
  static const storage::Table<HighlightCoverage> table("", {
      {"brenkId", &HighlightCoverage::BrenkID},
      {"author", &HighlightCoverage::Author},
      {"len", &HighlightCoverage::Len},
      {"totalLen", &HighlightCoverage::TotalLen},
      {"count", &HighlightCoverage::Count},
  });
  return table;
}
// Result rows are not among the record kinds, so their JSON members are defined here one by one
// rather than in records.cpp.
TOLVANE_RECORD_JSON(HighlightCoverage)

const storage::Table<HighlightOverview>& HighlightOverview::Schema() {
  static const storage::Table<HighlightOverview> table("", {
      {"brenkHighlights", &HighlightOverview::BrenkHighlights},
      {"sourceHighlights", &HighlightOverview::SourceHighlights},
      {"sourceTitle", &HighlightOverview::SourceTitle},
  });
  return table;
}
TOLVANE_RECORD_JSON(HighlightOverview)

const storage::Table<KeyValue>& KeyValue::Schema() {
  static const storage::Table<KeyValue> table("", {
      {"key", &KeyValue::Key},
      {"value", &KeyValue::Value},
      {"subvalue", &KeyValue::Subvalue},
  });
  return table;
}
TOLVANE_RECORD_JSON(KeyValue)

const storage::Table<SourceCodedLength>& SourceCodedLength::Schema() {
  // The fourth entry makes the JSON key "id" while the column stays "sourceId".
  static const storage::Table<SourceCodedLength> table("", {
      {"sourceId", &SourceCodedLength::ID, 0, "id"},
      {"coded_length", &SourceCodedLength::CodedLength},
  });
  return table;
}
TOLVANE_RECORD_JSON(SourceCodedLength)

const storage::Table<SourceMetadataExtended>& SourceMetadataExtended::Schema() {
  // A null fourth entry keeps the JSON key "metadataId"; the fifth gives the API name "id".
  // Matching goes by the column string, so "keyOccurrences" fills KeyOccurences as named.
  static const storage::Table<SourceMetadataExtended> table("", {
      {"metadataId", &SourceMetadataExtended::ID, 0, nullptr, "id"},
      {"author", &SourceMetadataExtended::Author},
      {"keyId", &SourceMetadataExtended::KeyID},
      {"sourceId", &SourceMetadataExtended::SourceID},
      {"valueId", &SourceMetadataExtended::ValueID},
      {"timestamp", &SourceMetadataExtended::Timestamp},
      {"key", &SourceMetadataExtended::Key},
      {"value", &SourceMetadataExtended::Value},
      {"valueOccurrences", &SourceMetadataExtended::ValueOccurrences},
      {"keyOccurrences", &SourceMetadataExtended::KeyOccurences},
      {"sourcesOccurrences", &SourceMetadataExtended::SourcesOccurences},
      {"valueFactor", &SourceMetadataExtended::ValueFactor},
      {"keyFactor", &SourceMetadataExtended::KeyFactor},
      {"sourcesCount", &SourceMetadataExtended::SourcesCount},
  });
  return table;
}
TOLVANE_RECORD_JSON(SourceMetadataExtended)

const storage::Table<SourceMetadataOverview>& SourceMetadataOverview::Schema() {
  // The column names are those that v_metadata_overview produces, except keyFactor and
  // valueFactor, which that view lacks, so a row read from it alone keeps 0 in both.
  static const storage::Table<SourceMetadataOverview> table("", {
      {"keyFactor", &SourceMetadataOverview::KeyFactor},
      {"keyOccurrences", &SourceMetadataOverview::KeyOccurences},
      {"sourcesCount", &SourceMetadataOverview::SourcesCount},
      {"sourcesOccurrences", &SourceMetadataOverview::SourcesOccurences},
      {"value", &SourceMetadataOverview::Value},
      {"valueFactor", &SourceMetadataOverview::ValueFactor},
      {"valueOccurrences", &SourceMetadataOverview::ValueOccurrences},
  });
  return table;
}
TOLVANE_RECORD_JSON(SourceMetadataOverview)

const storage::Table<types::Count>& types::Count::Schema() {
  // Count gets no TOLVANE_RECORD_JSON, matching its declaration without JSON members; only the
  // "count" column is read.
  static const storage::Table<types::Count> table("", {{"count", &types::Count::Count}});
  return table;
}

}  // namespace models::types
