#include "models/types/from_map.hpp"

#include <optional>

namespace models::types {

namespace {

// The map's value for the column when it has the column's kind (a view: the map outlives it).
std::optional<storage::ValueRef> ValueOf(const graphql::Value& v, storage::Kind kind) {
  switch (kind) {
    case storage::Kind::kInt:
      if (v.IsInt()) return storage::ValueRef(v.AsInt());
      break;
    case storage::Kind::kFloat:
      if (v.IsFloat()) return storage::ValueRef(v.AsFloat());
      break;
    case storage::Kind::kText:
      if (v.IsString()) return storage::ValueRef(v.AsString());
      break;
    case storage::Kind::kBool:
      if (v.IsBool()) return storage::ValueRef(v.AsBool());
      break;
    case storage::Kind::kTime:
      if (v.IsTime()) return storage::ValueRef(v.AsTime());
      break;
  }
  return std::nullopt;
}

// Every column of the record's input object, under its API name.
template <class T, class Lookup>
T FromFields(Lookup find) {
  T rec{};
  const storage::Table<T>& table = T::Schema();
  for (std::size_t i = 0; i < table.Size(); ++i) {
    const storage::ColumnMeta& c = table.Meta().columns[i];
    const graphql::Value* found = find(std::string_view(c.api_name));
    if (!found) continue;
    if (auto v = ValueOf(*found, c.kind)) table.Set(rec, i, *v);
  }
  return rec;
}

template <class T>
T FromMap(const graphql::Map& m) {
  return FromFields<T>([&](std::string_view k) -> const graphql::Value* {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  });
}

// Read with Find, so that a compact input object never builds its map.
template <class T>
T FromObject(const graphql::Value& o) {
  return FromFields<T>([&](std::string_view k) { return o.Find(k); });
}

}  // namespace

Highlight HighlightFromMap(const graphql::Map& m) { return FromMap<Highlight>(m); }
Memo MemoFromMap(const graphql::Map& m) { return FromMap<Memo>(m); }
Highlight HighlightFromObject(const graphql::Value& object) { return FromObject<Highlight>(object); }
Memo MemoFromObject(const graphql::Value& object) { return FromObject<Memo>(object); }

}  // namespace models::types
