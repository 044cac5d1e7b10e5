/*
 * Converts one column's value between the service's values and JSON, according to the column's
 * kind. Writing falls back to a default when a value does not convert. Reading accepts only the
 * JSON type that the kind expects, and refuses anything else with an error that names the field's
 * JSON key.
 */
#include "storage/record_json.hpp"

#include <boost/json/value.hpp>
#include <limits>

namespace storage::detail {

void WriteJSONValue(json::Writer& w, const ColumnMeta& column, const ValueRef& v) {
  if (v.IsNull()) {
    w.Null();
    return;
  }
  if (const std::string_view* text = v.IfText(); text && column.kind == Kind::kText) {
    w.String(*text);
    return;
  }
  // A value that does not convert to the column's kind is written as that kind's zero: 0, an empty
  // string, false or a default time.
  switch (column.kind) {
    case Kind::kInt: w.Int(v.AsInt().value_or(0)); break;
    case Kind::kFloat: w.Double(v.AsDouble().value_or(0)); break;
    case Kind::kText: w.String(v.AsText().value_or("")); break;
    case Kind::kBool: w.Bool(v.AsBool().value_or(false)); break;
    case Kind::kTime: w.Time(v.AsTime().value_or(json::Time{})); break;
  }
}

namespace {
Error Refuse(const ColumnMeta& column, const char* what) {
  return Error("field \"" + column.json_key + "\": expected " + what);
}
const char* Expected(Kind kind) {
  switch (kind) {
    case Kind::kInt: return "an integer";
    case Kind::kFloat: return "a number";
    case Kind::kText: return "a string";
    case Kind::kBool: return "a boolean";
    case Kind::kTime: return "an RFC 3339 time";
  }
  // Reached only for a kind outside the cases above.
  return "a value";
}
}  // namespace

Result<ValueRef> ReadJSONText(const ColumnMeta& column, std::string_view text) {
  // A string is accepted only for text and time columns, so "5" for an integer column is refused.
  if (column.kind == Kind::kText) return ValueRef(text);
  if (column.kind == Kind::kTime) {
    if (auto t = json::ParseRFC3339(text)) return ValueRef(*t);
  }
  return Refuse(column, Expected(column.kind));
}

Result<ValueRef> ReadJSONValue(const ColumnMeta& column, const boost::json::value& v) {
  if (v.is_null()) return ValueRef();
  if (v.is_string()) return ReadJSONText(column, std::string_view(v.get_string()));
  switch (column.kind) {
    case Kind::kInt:
      if (v.is_int64()) return ValueRef(v.get_int64());
      // An unsigned value is accepted only up to the int64 maximum, so 9223372036854775808 is
      // refused.
      if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(
                                                  std::numeric_limits<std::int64_t>::max())) {
        return ValueRef(static_cast<std::int64_t>(v.get_uint64()));
      }
      break;
    case Kind::kFloat:
      if (v.is_number()) return ValueRef(v.to_number<double>());
      break;
    case Kind::kBool:
      if (v.is_bool()) return ValueRef(v.get_bool());
      break;
    case Kind::kText:
    case Kind::kTime:
      break;
  }
  return Refuse(column, Expected(column.kind));
}

}  // namespace storage::detail
