#pragma once
// Result rows: filled by raw SQL by column name, never stored (their descriptions have no
// table). A result column of another name is ignored; a missing one leaves the zero value.
#include <cstdint>
#include <string>

#include "json/time.hpp"
#include "models/types/record.hpp"

namespace models::types {

struct HighlightCoverage {
  std::int64_t BrenkID = 0;
  std::string Author;
  std::int64_t Len = 0;
  std::int64_t TotalLen = 0;
  std::int64_t Count = 0;
  TOLVANE_RECORD_METHODS(HighlightCoverage)
};

struct HighlightOverview {
  std::int64_t BrenkHighlights = 0;
  std::int64_t SourceHighlights = 0;
  std::string SourceTitle;
  TOLVANE_RECORD_METHODS(HighlightOverview)
};

struct KeyValue {
  std::int64_t Key = 0;
  std::int64_t Value = 0;
  std::int64_t Subvalue = 0;
  TOLVANE_RECORD_METHODS(KeyValue)
};

// Column "sourceId", JSON key "id".
struct SourceCodedLength {
  std::int64_t ID = 0;
  std::int64_t CodedLength = 0;
  TOLVANE_RECORD_METHODS(SourceCodedLength)
};

// `ID` comes from column "metadataId" (also its JSON key; its API name is "id").
struct SourceMetadataExtended {
  std::int64_t ID = 0;
  std::string Author;
  std::int64_t KeyID = 0;
  std::int64_t SourceID = 0;
  std::int64_t ValueID = 0;
  json::Time Timestamp;
  std::string Key;
  std::string Value;
  std::int64_t ValueOccurrences = 0;
  std::int64_t KeyOccurences = 0;
  std::int64_t SourcesOccurences = 0;
  double ValueFactor = 0;
  double KeyFactor = 0;
  std::int64_t SourcesCount = 0;
  TOLVANE_RECORD_METHODS(SourceMetadataExtended)
};

struct SourceMetadataOverview {
  double KeyFactor = 0;
  std::int64_t KeyOccurences = 0;
  std::int64_t SourcesCount = 0;
  std::int64_t SourcesOccurences = 0;
  std::string Value;
  double ValueFactor = 0;
  std::int64_t ValueOccurrences = 0;
  TOLVANE_RECORD_METHODS(SourceMetadataOverview)
};

// The scan target of counting statements (column "count"); it has no JSON form.
struct Count {
  std::int64_t Count = 0;
  static const storage::Table<types::Count>& Schema();
};

}  // namespace models::types
