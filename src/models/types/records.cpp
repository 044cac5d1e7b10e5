#include "models/types/records.hpp"

#include "storage/mapper.hpp"

namespace models::types {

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
