/*
 * Maps Source onto tbl_source with "sourceId" as the primary key published as JSON "id"; Title is
 * optional and the other columns keep their names.
 */
#include "models/types/source.hpp"

namespace models::types {

const storage::Table<types::Source>& types::Source::Schema() {
  static const storage::Table<types::Source> table(std::string(TableName()), {
      {"sourceId", &types::Source::ID, storage::kPrimaryKey, "id"},
      {"author", &types::Source::Author, 0},
      {"icon", &types::Source::Icon, 0},
      {"title", &types::Source::Title, 0},
      {"timestamp", &types::Source::Timestamp, 0},
  });
  return table;
}

}  // namespace models::types
