/*
 * Maps Group onto tbl_level: column "level" holds the identifier and "levelDescription" the text,
 * published in JSON as "id" and "description".
 */
#include "models/types/group.hpp"

namespace models::types {

const storage::Table<types::Group>& types::Group::Schema() {
  static const storage::Table<types::Group> table(std::string(TableName()), {
      {"level", &types::Group::ID, storage::kPrimaryKey, "id"},
      {"levelDescription", &types::Group::Description, 0, "description"},
  });
  return table;
}

}  // namespace models::types
