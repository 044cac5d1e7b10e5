#include <boost/json/value.hpp>

#include "models/types/group_brenk.hpp"
#include "storage/record_json.hpp"

namespace models::types {

const storage::Table<types::GroupBrenk>& types::GroupBrenk::Schema() {
  static const storage::Table<types::GroupBrenk> table(std::string(TableName()), {
      {"id", &types::GroupBrenk::ID, storage::kPrimaryKey},
      {"level", &types::GroupBrenk::Group, 0, "groupId"},
      {"brenkId", &types::GroupBrenk::BrenkID, 0},
  });
  return table;
}

void types::GroupBrenk::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  storage::WriteJSONFields(w, *this);
  w.EndObject();
}

storage::Result<types::GroupBrenk> types::GroupBrenk::FromJSON(const boost::json::value& v) {
  types::GroupBrenk out{};
  if (auto err = storage::ReadJSONFields(v, out)) return *err;
  return out;
}

}  // namespace models::types
