/*
 * Describes the Highlight table and implements its three database operations on the generic
 * storage helpers; reads go through the v_highlight view so that Color, flagged read-only in the
 * table description, is filled from the brenk.
 */
#include "models/types/highlight.hpp"

namespace models::types {

const storage::Table<types::Highlight>& types::Highlight::Schema() {
  static const storage::Table<types::Highlight> table(std::string(TableName()), {
      {"highlightId", &types::Highlight::ID, storage::kPrimaryKey, "id"},
      {"author", &types::Highlight::Author, 0},
      {"questionId", &types::Highlight::QuestionID, 0},
      {"brenkId", &types::Highlight::BrenkID, 0},
      {"sourceId", &types::Highlight::SourceID, 0},
      {"start", &types::Highlight::Start, 0},
      {"length", &types::Highlight::Length, 0},
      {"timestamp", &types::Highlight::Timestamp, 0},
      {"color", &types::Highlight::Color, storage::kReadOnly},
  });
  return table;
}

storage::Result<void> Highlight::CreateOrUpdate(storage::Executor& db) const {
  Highlight row = *this;
  row.Timestamp = json::Time::Now();
  return storage::Upsert(db, row);
}

storage::Result<void> Highlight::Read(std::int64_t id, storage::Executor& db) {
  // v_highlight joins tbl_brenk with an INNER JOIN, so a highlight whose brenk row is missing is
  // not found here and gets the not-found error.
  return storage::First(db, *this, storage::Where{{"highlightId", id}}, "v_highlight");
}

storage::Result<void> Highlight::Delete(storage::Executor& db) const {
  if (ID <= 0) return storage::Error("highlight deletion failed: ID must be positive");
  return storage::DeleteByKey<Highlight>(db, ID);
}

}  // namespace models::types
