/*
 * Maps Preference onto tbl_preference with plain "key" and "value" columns and no primary-key flag
 * on either.
 */
#include "models/types/preference.hpp"

namespace models::types {

const storage::Table<types::Preference>& types::Preference::Schema() {
  static const storage::Table<types::Preference> table(std::string(TableName()), {
      {"key", &types::Preference::Key, 0},
      {"value", &types::Preference::Value, 0},
  });
  return table;
}

}  // namespace models::types
