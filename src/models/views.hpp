#pragma once
// The six views every project database carries, in the order in which they are created
// (v_metadata_overview reads v_metadata_key_occurrences, so that one must come first).
#include <array>
#include <string_view>

namespace models {

struct ViewDefinition {
  std::string_view name;
  std::string_view statement;  // the defining query, the same text on SQLite and PostgreSQL
};

extern const std::array<ViewDefinition, 6> kProjectViews;

}  // namespace models
