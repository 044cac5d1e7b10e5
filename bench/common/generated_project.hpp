// Pieces of the projects the benchmarks generate, the same on every run. Each benchmark keeps
// the project its figures were first taken on (the load driver places highlights at random over
// five questions, the snapshot and large-project benchmarks by arithmetic over more, each with
// its own counts): what they share are the record kinds built alike in all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "generated_time.hpp"
#include "models/snapshot.hpp"

namespace bench {

// One of nine authors.
inline std::string GeneratedAuthor(std::int64_t i) { return "author-" + std::to_string(i % 9); }

// Brenk i, "Code i", at a place of its own on the canvas.
inline models::types::Brenk GeneratedBrenk(std::int64_t i, std::string color, std::optional<std::string> description,
                                           std::int64_t parent, json::Time at) {
  return {i, GeneratedAuthor(i), std::move(color), std::move(description), parent, "Code " + std::to_string(i),
          (i * 13) % 900, (i * 29) % 700, at, std::nullopt};
}

// `keys` metadata keys ("key-k", every second one multiple choice, every third one sorted) with
// `per_key` values each ("value v"), numbered key after key from 1.
inline void AddMetadataKeys(models::TolvaneProject& p, int keys, int per_key) {
  auto& out = p.SourceMetadataKeys.emplace();
  auto& values = p.SourceMetadataValues.emplace();
  for (int k = 1; k <= keys; ++k) {
    out.push_back({k, "key-" + std::to_string(k), k % 2 == 0, k % 3 == 0, {}});
    for (int v = 1; v <= per_key; ++v) values.push_back({(k - 1) * per_key + v, k, "value " + std::to_string(v)});
  }
}

// Twenty groups, and each of the brenks 1..brenks in one of them.
inline void AddGroups(models::TolvaneProject& p, int brenks) {
  auto& groups = p.Groups.emplace();
  for (int i = 1; i <= 20; ++i) groups.push_back({i, "Group " + std::to_string(i)});
  auto& members = p.GroupBrenks.emplace();
  for (int i = 1; i <= brenks; ++i) members.push_back({i, (i % 20) + 1, i});
}

}  // namespace bench
