#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "json/time.hpp"
#include "models/types/record.hpp"
#include "storage/connection.hpp"
#include "storage/result.hpp"

namespace models::types {

// A coded passage of one source under one question, `Length` long from `Start`, tied to one brenk.
struct Highlight {
  std::int64_t ID = 0;
  std::string Author;
  std::int64_t QuestionID = 0;
  std::int64_t BrenkID = 0;
  std::int64_t SourceID = 0;
  std::int64_t Start = 0;
  std::int64_t Length = 0;
  json::Time Timestamp;
  std::string Color;  // read-only: delivered by a view or join, never written

  static std::string_view TableName() { return "tbl_highlight"; }
  TOLVANE_RECORD_METHODS(Highlight)

  // Upsert keyed by `ID`: a missing row is inserted with every stored field, an existing one gets
  // only its non-zero fields; the timestamp is set to the current time either way and `Color`
  // is never written. The record itself is not changed. An `ID` of 0 never touches an existing
  // row: the database numbers a new one.
  storage::Result<void> CreateOrUpdate(storage::Executor& db) const;
  // Fills the record from the row of v_highlight with that identifier (so `Color` is the
  // brenk's); the not-found error leaves it unchanged.
  storage::Result<void> Read(std::int64_t id, storage::Executor& db);
  // Deletes the highlight's row; a non-positive `ID` is refused, a missing row is no error.
  storage::Result<void> Delete(storage::Executor& db) const;
};

}  // namespace models::types
