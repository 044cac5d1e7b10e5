#include "models/types/records.hpp"

#include <boost/json/value.hpp>

#include "storage/mapper.hpp"
#include "storage/record_json.hpp"

namespace models::types {

TOLVANE_RECORD_KINDS(TOLVANE_RECORD_JSON, TOLVANE_RECORD_JSON)

storage::Status MigrateAll(storage::Executor& db) {
  storage::Status first;
  ForEachRecordType([&](auto tag) {
    using R = typename decltype(tag)::type;
    storage::Status err = storage::Migrate<R>(db);
    if (err && !first) first = std::move(err);
  });
  return first;
}

}  // namespace models::types
