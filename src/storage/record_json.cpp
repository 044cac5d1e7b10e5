#include "storage/record_json.hpp"

#include <boost/json/value.hpp>
#include <limits>

namespace storage::detail {

void WriteJSONValue(json::Writer& w, const ColumnMeta& column, const Value& v) {
  if (v.IsNull()) {
    w.Null();
    return;
  }
  switch (column.kind) {
    case Kind::kInt: w.Int(v.AsInt().value_or(0)); break;
    case Kind::kFloat: w.Double(v.AsDouble().value_or(0)); break;
    case Kind::kText: w.String(v.AsText().value_or("")); break;
    case Kind::kBool: w.Bool(v.AsBool().value_or(false)); break;
    case Kind::kTime: w.Time(v.AsTime().value_or(json::Time{})); break;
  }
}

Result<Value> ReadJSONValue(const ColumnMeta& column, const boost::json::value& v) {
  if (v.is_null()) return Value();
  auto refuse = [&column](const char* what) {
    return Error("field \"" + column.json_key + "\": expected " + what);
  };
  switch (column.kind) {
    case Kind::kInt:
      if (v.is_int64()) return Value(v.get_int64());
      if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(
                                                  std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(v.get_uint64()));
      }
      return refuse("an integer");
    case Kind::kFloat:
      if (v.is_number()) return Value(v.to_number<double>());
      return refuse("a number");
    case Kind::kText:
      if (v.is_string()) return Value(std::string_view(v.get_string()));
      return refuse("a string");
    case Kind::kBool:
      if (v.is_bool()) return Value(v.get_bool());
      return refuse("a boolean");
    case Kind::kTime:
      if (v.is_string()) {
        if (auto t = json::ParseRFC3339(std::string_view(v.get_string()))) return Value(*t);
      }
      return refuse("an RFC 3339 time");
  }
  return refuse("a value");
}

}  // namespace storage::detail
