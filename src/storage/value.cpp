/*
 * Converts a borrowed value into the kind a field asks for, copies values between the borrowed and
 * owned forms, and finds result columns by name. Each conversion switches on the variant's index
 * in the order ValueRef declares (1 integer, 2 double, 3 text, 4 boolean, 5 time); an index a
 * conversion does not handle, null among them, gives nullopt. Value's conversions build a ref to
 * themselves and reuse these.
 */
#include "storage/value.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "json/writer.hpp"

namespace storage {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// std::from_chars rejects a leading '+', so it is dropped first; the whole trimmed text must be
// consumed, so " +7 " gives 7 while "7x" or an out-of-range number gives nullopt.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
  return std::nullopt;
}

std::optional<double> ParseDouble(std::string_view s) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
  return std::nullopt;
}

// Truncates toward zero, so -2.7 gives -2; the lower bound -2^63 itself still fits.
std::optional<std::int64_t> DoubleToInt(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  d = std::trunc(d);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::optional<std::int64_t> ValueRef::AsInt() const {
  switch (v_.index()) {
    case 1: return std::get<1>(v_);
    case 2: return DoubleToInt(std::get<2>(v_));
    case 3: {
      std::string_view s = std::get<3>(v_);
      // Integer parsing is tried first so that large integers keep every digit; otherwise a
      // decimal is read and truncated, so "3.9" gives 3 and "1e3" gives 1000.
      if (auto i = ParseInt(s)) return i;
      if (auto d = ParseDouble(s)) return DoubleToInt(*d);
      return std::nullopt;
    }
    case 4: return std::get<4>(v_) ? 1 : 0;
    default: return std::nullopt;
  }
}

std::optional<double> ValueRef::AsDouble() const {
  switch (v_.index()) {
    case 1: return static_cast<double>(std::get<1>(v_));
    case 2: return std::get<2>(v_);
    case 3: return ParseDouble(std::get<3>(v_));
    case 4: return std::get<4>(v_) ? 1.0 : 0.0;
    default: return std::nullopt;
  }
}

// Doubles go through the JSON writer's number format and times through the stored SQLite form, so
// text read back matches what those paths write.
std::optional<std::string> ValueRef::AsText() const {
  switch (v_.index()) {
    case 1: return std::to_string(std::get<1>(v_));
    case 2: {
      std::string out;
      json::AppendDouble(out, std::get<2>(v_));
      return out;
    }
    case 3: return std::string(std::get<3>(v_));
    case 4: return std::string(std::get<4>(v_) ? "true" : "false");
    case 5: return json::FormatSQLite(std::get<5>(v_));
    default: return std::nullopt;
  }
}

std::optional<bool> ValueRef::AsBool() const {
  switch (v_.index()) {
    case 1: return std::get<1>(v_) != 0;
    case 2: return std::get<2>(v_) != 0;
    case 3: {
      std::string_view s = Trim(std::get<3>(v_));
      if (s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True" || s == "1") return true;
      if (s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False" || s == "0") return false;
      // Any other numeric text is true when non-zero, so " 2.5 " is true; a word such as "yes"
      // gives nullopt.
      if (auto d = ParseDouble(s)) return *d != 0;
      return std::nullopt;
    }
    case 4: return std::get<4>(v_);
    default: return std::nullopt;
  }
}

// Only text and times convert; an integer is not read as a time.
std::optional<json::Time> ValueRef::AsTime() const {
  switch (v_.index()) {
    case 3: return json::ParseStored(std::get<3>(v_));
    case 5: return std::get<5>(v_);
    default: return std::nullopt;
  }
}

// Text is copied into an owned string; a null ref leaves the value null.
Value::Value(const ValueRef& ref) {
  std::visit(
      [this](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string_view>) {
          v_ = std::string(x);
        } else if constexpr (!std::is_same_v<X, std::monostate>) {
          v_ = x;
        }
      },
      ref.Get());
}

// A text ref points into this value's own string, so it is valid only while the value lives
// unchanged.
ValueRef Value::Ref() const {
  return std::visit(
      [](const auto& x) -> ValueRef {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return ValueRef();
        } else {
          return ValueRef(x);
        }
      },
      v_);
}

// The refs borrow from `values`, which must outlive them.
std::vector<ValueRef> Refs(const Values& values) {
  std::vector<ValueRef> out;
  out.reserve(values.size());
  for (const Value& v : values) out.push_back(v.Ref());
  return out;
}

namespace {
// Two passes so that an exact match wins even over an earlier case-folded one: for columns {"Id",
// "id"} and name "id" the result is 1, not 0.
template <class List>
int FindColumn(const List& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string_view c = columns[i];
    if (c.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < c.size() && same; ++k) {
      same = std::tolower(static_cast<unsigned char>(c[k])) ==
             std::tolower(static_cast<unsigned char>(name[k]));
    }
    if (same) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

int ColumnIndex(std::span<const std::string_view> columns, std::string_view name) {
  return FindColumn(columns, name);
}

int Rows::ColumnIndex(std::string_view name) const { return FindColumn(columns_, name); }

// Also nullptr when the row is out of range.
const Value* Rows::Get(std::size_t row, std::string_view column) const {
  int i = ColumnIndex(column);
  if (i < 0 || row >= rows_.size()) return nullptr;
  return &rows_[row][static_cast<std::size_t>(i)];
}

}  // namespace storage
