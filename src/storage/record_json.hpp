#pragma once
// JSON form of records, driven by their table description: fields in declared order under
// their JSON keys, absent optional fields as null. Reading is strict about types: a value of
// the wrong JSON type is refused; null leaves a plain field unchanged and makes an optional
// one absent; unknown keys are ignored. Fields marked kNoJSON are neither written nor read.
//
// A record may add keys of its own that are no column (nested lists) after its fields:
//   void WriteExtraJSON(json::Writer& w) const;
//   Result<void> ReadExtraJSON(const boost::json::object& obj);
#include <boost/json/value.hpp>
#include <concepts>
#include <string>

#include "json/writer.hpp"
#include "storage/mapper.hpp"

namespace storage {

namespace detail {
void WriteJSONValue(json::Writer& w, const ColumnMeta& column, const ValueRef& v);
// Converts a JSON value for the column; an Error for a value of the wrong type. A JSON null
// gives a NULL value. Text is borrowed from v.
Result<ValueRef> ReadJSONValue(const ColumnMeta& column, const boost::json::value& v);
// The same for a JSON string.
Result<ValueRef> ReadJSONText(const ColumnMeta& column, std::string_view text);
}  // namespace detail

// Writes the record's described fields as key/value pairs into an object the caller opened.
template <class T>
void WriteJSONFields(json::Writer& w, const T& rec) {
  const Table<T>& t = T::Schema();
  for (std::size_t i = 0; i < t.Size(); ++i) {
    const ColumnMeta& c = t.Meta().columns[i];
    if (!c.InJSON()) continue;
    w.Key(c.json_key);
    detail::WriteJSONValue(w, c, t.Ref(rec, i));
  }
}

// Reads the described fields from a JSON object into the record.
template <class T>
Result<void> ReadJSONFields(const boost::json::value& v, T& rec) {
  const boost::json::object* obj = v.if_object();
  if (!obj) return Error("expected a JSON object for a " + T::Schema().Meta().name + " record");
  const Table<T>& t = T::Schema();
  for (std::size_t i = 0; i < t.Size(); ++i) {
    const ColumnMeta& c = t.Meta().columns[i];
    if (!c.InJSON()) continue;
    auto it = obj->find(c.json_key);
    if (it == obj->end()) continue;
    auto value = detail::ReadJSONValue(c, it->value());
    if (!value) return value.error();
    t.Set(rec, i, *value);
  }
  return {};
}

// Records that write or read keys of their own besides their columns.
template <class T>
concept HasExtraJSON = requires(const T& rec, T& out, json::Writer& w, const boost::json::object& obj) {
  rec.WriteExtraJSON(w);
  { out.ReadExtraJSON(obj) } -> std::same_as<Result<void>>;
};

// The record's JSON object: its described fields, then its own keys.
template <class T>
void WriteJSONObject(json::Writer& w, const T& rec) {
  w.BeginObject();
  WriteJSONFields(w, rec);
  if constexpr (HasExtraJSON<T>) rec.WriteExtraJSON(w);
  w.EndObject();
}

// A record from its JSON object, strictly (see ReadJSONFields).
template <class T>
Result<T> ReadJSONObject(const boost::json::value& v) {
  T out{};
  if (auto err = ReadJSONFields(v, out); !err.ok()) return err.error();
  if constexpr (HasExtraJSON<T>) {
    if (auto err = out.ReadExtraJSON(v.get_object()); !err.ok()) return err.error();
  }
  return out;
}

}  // namespace storage
