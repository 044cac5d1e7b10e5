#pragma once
// Reads whose callers answer an empty list when the store fails: the reply of such a list field
// has no room for an error, and a failed read must not look like a half list.
#include <string_view>
#include <utility>
#include <vector>

#include "storage/mapper.hpp"

namespace models::queries {

template <class T>
std::vector<T> SelectOrEmpty(storage::Executor& db, std::string_view sql, const storage::Values& args = {}) {
  auto rows = storage::Select<T>(db, sql, args);
  if (!rows) return {};
  return std::move(*rows);
}

}  // namespace models::queries
