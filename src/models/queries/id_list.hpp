#pragma once
// A list of identifiers bound to a statement as one value, so that the statement's text stays
// the same whatever the list holds: each distinct text is prepared and kept by the handle, and a
// client that sends a new list each time would fill memory with statements.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace models::queries {

// The condition "column is one of the list" for the engine, with one placeholder for the list
// (SQLite: a JSON array read by json_each; PostgreSQL: an array literal cast to bigint[]).
inline std::string InIDList(bool sqlite, std::string_view column) {
  std::string out(column);
  out += sqlite ? " IN (SELECT value FROM json_each(?))" : " = ANY(CAST(? AS bigint[]))";
  return out;
}

// The value bound to InIDList's placeholder: "[1,2,3]" on SQLite, "{1,2,3}" on PostgreSQL.
inline std::string IDListValue(bool sqlite, std::span<const std::int64_t> ids) {
  std::string out(1, sqlite ? '[' : '{');
  out.reserve(ids.size() * 6 + 2);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += sqlite ? ']' : '}';
  return out;
}

}  // namespace models::queries
