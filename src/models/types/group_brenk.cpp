/*
 * Maps GroupBrenk onto tbl_level_brenk: the column "level" holds the group's identifier, published
 * in JSON as "groupId", beside the brenk's identifier.
 */
#include "models/types/group_brenk.hpp"

namespace models::types {

const storage::Table<types::GroupBrenk>& types::GroupBrenk::Schema() {
  static const storage::Table<types::GroupBrenk> table(std::string(TableName()), {
      {"id", &types::GroupBrenk::ID, storage::kPrimaryKey},
      {"level", &types::GroupBrenk::Group, 0, "groupId"},
      {"brenkId", &types::GroupBrenk::BrenkID, 0},
  });
  return table;
}

}  // namespace models::types
