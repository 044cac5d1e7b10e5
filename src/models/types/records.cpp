/*
 * Defines the JSON members of all fourteen record kinds and the migration that walks them in list
 * order.
 */
#include "models/types/records.hpp"

#include <boost/json/value.hpp>

#include "storage/mapper.hpp"
#include "storage/record_json.hpp"

namespace models::types {

// Expands TOLVANE_RECORD_JSON once per kind, for plain and numbered kinds alike.
TOLVANE_RECORD_KINDS(TOLVANE_RECORD_JSON, TOLVANE_RECORD_JSON)

storage::Result<void> MigrateAll(storage::Executor& db) {
  storage::Result<void> first;
  ForEachRecordType([&](auto tag) {
    using R = typename decltype(tag)::type;
    storage::Result<void> err = storage::Migrate<R>(db);
    if (!err.ok() && first.ok()) first = std::move(err);
  });
  return first;
}

}  // namespace models::types
