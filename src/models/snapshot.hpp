#pragma once
// The whole-project snapshot: every row of the fourteen tables of a project database, the
// JSON export and import format, and the report document built on it.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "models/types/records.hpp"
#include "storage/connection.hpp"
#include "storage/result.hpp"

namespace models {

// True when a read failed because the service stopped it, not because of the file or database
// it reads: the calling thread's request was given up (its client left), or a bound of the
// service's own (a project file's time bound, the bound of one value). A document such a read
// belongs to fails whole; its list is not written as null, which would read as empty.
bool StoppedByService(const storage::Error& e);

// Fourteen lists in export order. A list that is absent (std::nullopt) was not read because
// its statement failed; it is written as null. A list read with no rows is empty, written [].
struct TolvaneProject {
  // Highlights, GroupBrenks, ... ChatMessages: one member per record kind, named in
  // TOLVANE_RECORD_KINDS.
#define TOLVANE_PROJECT_LIST_(Type, Member, ...) std::optional<std::vector<types::Type>> Member;
  TOLVANE_RECORD_KINDS(TOLVANE_PROJECT_LIST_, TOLVANE_PROJECT_LIST_)
#undef TOLVANE_PROJECT_LIST_

  // Reads the fourteen lists, one statement each, highlights through v_highlight (so each
  // carries its brenk's color). A failed read leaves its list absent and the others are still
  // read. The first failure is returned for callers that must not go on with a partial
  // snapshot; exports go on unless it is a stop (StoppedByService), which ends the reads at once
  // and is returned.
  storage::Result<void> Load(storage::Executor& db);

  // Writes every record into the database in one transaction, each collection with multi-row
  // inserts split under the engine's bound-value limit. Records keep their identifiers; a record
  // with identifier 0 is numbered after the highest identifier of its table. Any failure rolls
  // everything back and is returned.
  // `stoppable`: a request given up (storage::Cancelled) stops it between statements and rolls it
  // back, also just before its commit (an import into a new project).
  storage::Result<void> Persist(storage::Connection& db, bool stoppable = false) const;

  // Reads the source's lists one at a time and writes each into the target before the next is
  // read, all in one transaction of the target: Load then Persist without ever holding the whole
  // project. A list that cannot be read or stored rolls everything back and is returned.
  static storage::Result<void> Copy(storage::Executor& source, storage::Connection& target);

  // True when every list was read.
  bool Complete() const;
  // Number of records over all lists.
  std::size_t RecordCount() const;

  // {"highlights": [...], "group_brenks": [...], ...} in export order.
  void WriteJSON(json::Writer& w) const;
  // The JSON text, compact, without a trailing newline.
  std::string ToJSON() const;

  // Writes the JSON text of the project in the database to `out` (what WriteJSON writes for a
  // loaded snapshot) while reading it, one row at a time: the project is never held whole in
  // memory. A list whose read fails is written as null, as Load leaves it absent. Gives the
  // first failure to write `out`, or the stop of a read (StoppedByService), after which `out`
  // holds no document.
  static storage::Result<void> Export(storage::Executor& db, std::FILE* out);

  // Strict decoding of a snapshot. The document must be an object; each list must be an array
  // or null (null or a missing key is an empty collection); each element must have the JSON form
  // of its record with values of the right types. Other keys are ignored.
  static storage::Result<TolvaneProject> FromJSON(const boost::json::value& v);
  // The same from JSON text, without building a tree of the whole document.
  static storage::Result<TolvaneProject> Parse(std::string_view text);
};

// A JSON object document one of whose keys holds a snapshot (an import request), read in one
// pass without a tree of the document.
struct SnapshotEnvelope {
  // The text is one JSON object; otherwise nothing below is set.
  bool valid = false;
  // The values of the other keys asked for, as the document gives them (the last of a repeated
  // key); keys not asked for are skipped unread.
  boost::json::object fields;
  // Absent when the snapshot key is missing or null; else the decoded snapshot or why it does
  // not decode.
  std::optional<storage::Result<TolvaneProject>> project;
};
SnapshotEnvelope ParseSnapshotEnvelope(std::string_view text, std::string_view snapshot_key,
                                       std::span<const std::string_view> keep);
// The same, handing the memory of the text back to the system as it is read; the text is
// empty afterwards.
SnapshotEnvelope ConsumeSnapshotEnvelope(std::string& text, std::string_view snapshot_key,
                                         std::span<const std::string_view> keep);

// The report document: the snapshot with the report analyses of the same database.
struct TolvaneProjectWithReportData {
  TolvaneProject Project;
  std::vector<types::HighlightCoverage> HighlightsCoverageByAuthor;
  std::vector<types::HighlightCoverage> HighlightsCoverageByBrenk;
  std::vector<types::HighlightCoverage> HighlightsCoverageByBrenkAndAuthor;
  std::vector<std::int64_t> BrenksWithOverlaps;
  // Absent when the brenks could not be read.
  std::optional<std::vector<types::Brenk>> BrenksWithHighlights;
  std::vector<types::SourceMetadataKey> SourceMetadataKeysWithOverview;

  // Loads the snapshot, then each analysis in document order. Failures are not reported, except
  // a stop (StoppedByService), after which the document must not be sent.
  storage::Result<void> Load(storage::Executor& db);

  void WriteJSON(json::Writer& w) const;
  std::string ToJSON() const;

  // Writes the report document of the database to `out` as Load and WriteJSON would, with its
  // snapshot streamed as TolvaneProject::Export does; the analyses are loaded one at a time.
  // Fails as TolvaneProject::Export does.
  static storage::Result<void> Export(storage::Executor& db, std::FILE* out);
};

}  // namespace models
