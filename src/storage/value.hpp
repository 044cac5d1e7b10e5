#pragma once
// Bound values and result rows. A value is null, a 64-bit integer, a double, a text, a boolean
// or a point in time; result rows keep their column names so that records are filled by name.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/time.hpp"

namespace storage {

// A value borrowed from a row being read or from a record being written: text points into
// its source, so a ref lives only as long as that. Reading and binding through refs is what
// keeps large reads and inserts free of a heap copy per cell.
class ValueRef {
 public:
  // The alternatives in the order of Value's.
  using Variant =
      std::variant<std::monostate, std::int64_t, double, std::string_view, bool, json::Time>;

  ValueRef() = default;
  ValueRef(std::nullptr_t) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  ValueRef(I v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  ValueRef(bool v) : v_(v) {}                         // NOLINT
  ValueRef(double v) : v_(v) {}                       // NOLINT
  ValueRef(std::string_view v) : v_(v) {}             // NOLINT
  ValueRef(const char* v) : v_(std::string_view(v)) {}  // NOLINT
  ValueRef(const std::string& v) : v_(std::string_view(v)) {}  // NOLINT
  ValueRef(const json::Time& v) : v_(v) {}            // NOLINT
  template <class X>
  ValueRef(const std::optional<X>& v) {  // NOLINT: absent is NULL
    if (v) *this = ValueRef(*v);
  }

  bool IsNull() const { return v_.index() == 0; }
  const Variant& Get() const { return v_; }
  // The text when the value is one, else nullptr.
  const std::string_view* IfText() const { return std::get_if<std::string_view>(&v_); }

  // Conversions used when a column is read into a field of another type; nullopt when the
  // value is NULL or cannot be read as the asked type.
  std::optional<std::int64_t> AsInt() const;
  std::optional<double> AsDouble() const;
  std::optional<std::string> AsText() const;
  std::optional<bool> AsBool() const;
  std::optional<json::Time> AsTime() const;

 private:
  Variant v_;
};

class Value {
 public:
  using Variant = std::variant<std::monostate, std::int64_t, double, std::string, bool, json::Time>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  Value(bool v) : v_(v) {}                         // NOLINT
  Value(double v) : v_(v) {}                       // NOLINT
  Value(const char* v) : v_(std::string(v)) {}     // NOLINT
  Value(std::string v) : v_(std::move(v)) {}       // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const json::Time& v) : v_(v) {}            // NOLINT
  template <class X>
  Value(const std::optional<X>& v) {  // NOLINT: absent is NULL
    if (v) *this = Value(*v);
  }
  // An owned copy of a borrowed value.
  explicit Value(const ValueRef& ref);

  bool IsNull() const { return v_.index() == 0; }
  const Variant& Get() const { return v_; }
  Variant& Get() { return v_; }
  ValueRef Ref() const;

  std::optional<std::int64_t> AsInt() const { return Ref().AsInt(); }
  std::optional<double> AsDouble() const { return Ref().AsDouble(); }
  std::optional<std::string> AsText() const { return Ref().AsText(); }
  std::optional<bool> AsBool() const { return Ref().AsBool(); }
  std::optional<json::Time> AsTime() const { return Ref().AsTime(); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

using Values = std::vector<Value>;

// Refs to each of the values, in order.
std::vector<ValueRef> Refs(const Values& values);

// A fully read result: column names and the rows' values.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  const std::vector<std::string>& Columns() const { return columns_; }
  std::size_t Size() const { return rows_.size(); }
  bool Empty() const { return rows_.empty(); }

  // Index of the column of that name: an exact match first, else one that differs only in
  // letter case (PostgreSQL folds unquoted aliases to lower case); -1 when there is none.
  int ColumnIndex(std::string_view name) const;

  const Value& At(std::size_t row, std::size_t column) const { return rows_[row][column]; }
  // The value of the named column in a row; nullptr when the result has no such column.
  const Value* Get(std::size_t row, std::string_view column) const;

  std::vector<Value>& AddRow() { return rows_.emplace_back(); }
  std::vector<std::vector<Value>>& Data() { return rows_; }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Value>> rows_;
};

// The same lookup over any list of column names.
int ColumnIndex(std::span<const std::string_view> columns, std::string_view name);

}  // namespace storage
