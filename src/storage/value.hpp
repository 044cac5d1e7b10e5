#pragma once
// Bound values and result rows. A value is null, a 64-bit integer, a double, a text, a boolean
// or a point in time; result rows keep their column names so that records are filled by name.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/time.hpp"

namespace storage {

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

  bool IsNull() const { return v_.index() == 0; }
  const Variant& Get() const { return v_; }
  Variant& Get() { return v_; }

  // Conversions used when a column is read into a field of another type; nullopt when the
  // value is NULL or cannot be read as the asked type.
  std::optional<std::int64_t> AsInt() const;
  std::optional<double> AsDouble() const;
  std::optional<std::string> AsText() const;
  std::optional<bool> AsBool() const;
  std::optional<json::Time> AsTime() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

using Values = std::vector<Value>;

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

}  // namespace storage
