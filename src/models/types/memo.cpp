/*
 * Maps Memo onto tbl_memo with "memoId" as the primary key published as JSON "id"; all other
 * columns keep their names and carry no flags.
 */
#include "models/types/memo.hpp"

namespace models::types {

const storage::Table<types::Memo>& types::Memo::Schema() {
  static const storage::Table<types::Memo> table(std::string(TableName()), {
      {"memoId", &types::Memo::ID, storage::kPrimaryKey, "id"},
      {"author", &types::Memo::Author, 0},
      {"content", &types::Memo::Content, 0},
      {"questionId", &types::Memo::QuestionID, 0},
      {"sourceId", &types::Memo::SourceID, 0},
      {"start", &types::Memo::Start, 0},
      {"length", &types::Memo::Length, 0},
      {"timestamp", &types::Memo::Timestamp, 0},
  });
  return table;
}

}  // namespace models::types
