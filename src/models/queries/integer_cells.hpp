#pragma once
// Rows that a count done in C++ reads in place of a statement: it can reproduce the statement
// only where every cell is an integer or null, since other values are converted or refused by
// each engine in its own way.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "storage/mapper.hpp"

namespace models::queries {

// Points each of `out` at its cell's integer, or at nothing for a null; false when the row has
// another number of cells or a cell of another type.
template <std::size_t N>
bool IntegerCells(std::span<const storage::ValueRef> cells, const std::int64_t* (&out)[N]) {
  if (cells.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = std::get_if<std::int64_t>(&cells[i].Get());
    if (!out[i] && !cells[i].IsNull()) return false;
  }
  return true;
}

// The row handler of such a count: rows of N integer-or-null cells go to `Integers`; any other
// row makes `exact` false and the rest is ignored, and the caller then runs the statement.
template <std::size_t N>
class IntegerRows : public storage::RowHandler {
 public:
  bool exact = true;

  void Columns(std::span<const std::string_view>) override {}
  void Row(std::span<const storage::ValueRef> cells) final {
    const std::int64_t* v[N];
    if (!exact || !IntegerCells(cells, v)) {
      exact = false;
      return;
    }
    Integers(v);
  }

 protected:
  virtual void Integers(const std::int64_t* (&v)[N]) = 0;
};

}  // namespace models::queries
