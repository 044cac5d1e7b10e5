#include "models/types/result_rows.hpp"

#include <boost/json/value.hpp>

#include "storage/record_json.hpp"

namespace models::types {

namespace {
template <class T>
storage::Result<T> ReadRow(const boost::json::value& v) {
  T out{};
  if (auto err = storage::ReadJSONFields(v, out)) return *err;
  return out;
}
template <class T>
void WriteRow(json::Writer& w, const T& row) {
  w.BeginObject();
  storage::WriteJSONFields(w, row);
  w.EndObject();
}
}  // namespace

#define TOLVANE_RESULT_ROW_JSON(Name)                                                   \
  void Name::WriteJSON(json::Writer& w) const { WriteRow(w, *this); }                   \
  storage::Result<Name> Name::FromJSON(const boost::json::value& v) { return ReadRow<Name>(v); }

const storage::Table<HighlightCoverage>& HighlightCoverage::Schema() {
  static const storage::Table<HighlightCoverage> table("", {
      {"brenkId", &HighlightCoverage::BrenkID},
      {"author", &HighlightCoverage::Author},
      {"len", &HighlightCoverage::Len},
      {"totalLen", &HighlightCoverage::TotalLen},
      {"count", &HighlightCoverage::Count},
  });
  return table;
}
TOLVANE_RESULT_ROW_JSON(HighlightCoverage)

const storage::Table<HighlightOverview>& HighlightOverview::Schema() {
  static const storage::Table<HighlightOverview> table("", {
      {"brenkHighlights", &HighlightOverview::BrenkHighlights},
      {"sourceHighlights", &HighlightOverview::SourceHighlights},
      {"sourceTitle", &HighlightOverview::SourceTitle},
  });
  return table;
}
TOLVANE_RESULT_ROW_JSON(HighlightOverview)

const storage::Table<KeyValue>& KeyValue::Schema() {
  static const storage::Table<KeyValue> table("", {
      {"key", &KeyValue::Key},
      {"value", &KeyValue::Value},
      {"subvalue", &KeyValue::Subvalue},
  });
  return table;
}
TOLVANE_RESULT_ROW_JSON(KeyValue)

const storage::Table<SourceCodedLength>& SourceCodedLength::Schema() {
  static const storage::Table<SourceCodedLength> table("", {
      {"sourceId", &SourceCodedLength::ID, 0, "id"},
      {"coded_length", &SourceCodedLength::CodedLength},
  });
  return table;
}
TOLVANE_RESULT_ROW_JSON(SourceCodedLength)

const storage::Table<SourceMetadataExtended>& SourceMetadataExtended::Schema() {
  static const storage::Table<SourceMetadataExtended> table("", {
      {"metadataId", &SourceMetadataExtended::ID},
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
TOLVANE_RESULT_ROW_JSON(SourceMetadataExtended)

const storage::Table<SourceMetadataOverview>& SourceMetadataOverview::Schema() {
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
TOLVANE_RESULT_ROW_JSON(SourceMetadataOverview)

const storage::Table<types::Count>& types::Count::Schema() {
  static const storage::Table<types::Count> table("", {{"count", &types::Count::Count}});
  return table;
}

}  // namespace models::types
