#include <boost/json/value.hpp>

#include "models/types/preference.hpp"
#include "storage/record_json.hpp"

namespace models::types {

const storage::Table<types::Preference>& types::Preference::Schema() {
  static const storage::Table<types::Preference> table(std::string(TableName()), {
      {"key", &types::Preference::Key, 0},
      {"value", &types::Preference::Value, 0},
  });
  return table;
}

void types::Preference::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  storage::WriteJSONFields(w, *this);
  w.EndObject();
}

storage::Result<types::Preference> types::Preference::FromJSON(const boost::json::value& v) {
  types::Preference out{};
  if (auto err = storage::ReadJSONFields(v, out)) return *err;
  return out;
}

}  // namespace models::types
