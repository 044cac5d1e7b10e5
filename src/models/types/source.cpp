#include <boost/json/value.hpp>

#include "models/types/source.hpp"
#include "storage/record_json.hpp"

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

void types::Source::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  storage::WriteJSONFields(w, *this);
  w.EndObject();
}

storage::Result<types::Source> types::Source::FromJSON(const boost::json::value& v) {
  types::Source out{};
  if (auto err = storage::ReadJSONFields(v, out)) return *err;
  return out;
}

}  // namespace models::types
