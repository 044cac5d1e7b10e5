/*
 * Maps a brenk to the columns of tbl_brenk and carries its highlight list, which has no column,
 * through JSON as an extra key after the fields.
 */
#include <boost/json/value.hpp>

#include "models/types/brenk.hpp"

namespace models::types {

const storage::Table<types::Brenk>& types::Brenk::Schema() {
  static const storage::Table<types::Brenk> table(std::string(TableName()), {
      {"brenkId", &types::Brenk::ID, storage::kPrimaryKey, "id"},
      {"author", &types::Brenk::Author, 0},
      {"color", &types::Brenk::Color, 0},
      {"description", &types::Brenk::Description, 0},
      {"parentBrenkId", &types::Brenk::ParentBrenkID, 0},
      {"title", &types::Brenk::Title, 0},
      {"x", &types::Brenk::X, 0},
      {"y", &types::Brenk::Y, 0},
      {"timestamp", &types::Brenk::Timestamp, 0},
  });
  return table;
}

void Brenk::WriteExtraJSON(json::Writer& w) const {
  w.Key("highlights");
  // Absent is written as null, present but empty as [], keeping the two apart.
  if (Highlights) {
    w.BeginArray();
    for (const Highlight& h : *Highlights) h.WriteJSON(w);
    w.EndArray();
  } else {
    w.Null();
  }
}

storage::Result<void> Brenk::ReadExtraJSON(const boost::json::object& obj) {
  auto it = obj.find("highlights");
  // A missing or null key keeps whatever list is already set.
  if (it == obj.end() || it->value().is_null()) return {};
  const auto* arr = it->value().if_array();
  if (!arr) return storage::Error("field \"highlights\": expected an array");
  std::vector<Highlight> list;
  for (const auto& item : *arr) {
    auto h = Highlight::FromJSON(item);
    if (!h) return h.error();
    list.push_back(std::move(*h));
  }
  // Assigned only once every item has parsed, so a failure leaves Highlights unchanged.
  Highlights = std::move(list);
  return {};
}

}  // namespace models::types
