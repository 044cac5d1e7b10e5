#include <boost/json/value.hpp>

#include "models/types/group.hpp"
#include "storage/record_json.hpp"

namespace models::types {

const storage::Table<types::Group>& types::Group::Schema() {
  static const storage::Table<types::Group> table(std::string(TableName()), {
      {"level", &types::Group::ID, storage::kPrimaryKey, "id"},
      {"levelDescription", &types::Group::Description, 0, "description"},
  });
  return table;
}

void types::Group::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  storage::WriteJSONFields(w, *this);
  w.EndObject();
}

storage::Result<types::Group> types::Group::FromJSON(const boost::json::value& v) {
  types::Group out{};
  if (auto err = storage::ReadJSONFields(v, out)) return *err;
  return out;
}

}  // namespace models::types
