#pragma once
// What the highlight and memo families share: storing a record under a fresh or a chosen
// identifier, and running a batch of items in one transaction with a savepoint per item.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/graphql.hpp"
#include "models/id_manager.hpp"
#include "storage/connection.hpp"
#include "storage/mapper.hpp"
#include "storage/result.hpp"

namespace data_server::mutations::batch {

// The field error of a field that needs the project while none is open.
inline constexpr const char* kNoProjectOpen = "no project is open";

// An argument or input field of the declared kind into `out`; absent, null or of another kind
// leaves it as it was.
inline void TakeInt(const graphql::Map& args, std::string_view name, std::int64_t& out) {
  auto it = args.find(name);
  if (it != args.end() && it->second.IsInt()) out = it->second.AsInt();
}
inline void TakeText(const graphql::Map& args, std::string_view name, std::string& out) {
  auto it = args.find(name);
  if (it != args.end() && it->second.IsString()) out = std::string(it->second.AsString());
}

// The items of a list argument, or null when the argument is absent.
inline const graphql::List* ListArg(const graphql::Map& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || !it->second.IsList()) return nullptr;
  return &it->second.AsList();
}

// Inserts the record under a freshly allocated identifier, never over an existing row (see
// models::CreateWithNewID). `in_transaction`: the executor is a transaction; on PostgreSQL an
// insert that loses a race to another writer aborts the transaction, so each attempt then runs
// under a savepoint of its own and a lost attempt is undone before the next.
template <class R>
storage::Status CreateNew(storage::Executor& db, models::IDManager& ids, R& rec, bool in_transaction) {
  constexpr models::IDKind kind = models::IDKindOf<R>::value;
  // A client may have stored a record under the largest identifier; the counter cannot pass it.
  if (ids.Get(kind, false) == std::numeric_limits<std::int64_t>::max()) {
    return storage::Error(std::string("no identifier left in ") + models::TableOf(kind).table);
  }
  if (!in_transaction || db.IsSQLite()) {
    // SQLite: the batch holds the file's write lock, so only an existing row can refuse.
    return models::CreateWithNewID(db, ids, rec);
  }
  constexpr int kAttempts = 10000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto err = db.Exec("SAVEPOINT new_id")) return err;
    rec.ID = ids.Get(kind, true);
    auto inserted = storage::InsertIfAbsent(db, rec);
    if (inserted && *inserted) return db.Exec("RELEASE SAVEPOINT new_id");
    if (auto err = db.Exec("ROLLBACK TO SAVEPOINT new_id")) return err;
    if (!inserted) return inserted.error();
    if (auto err = ids.Reseed(kind, db)) return err;
  }
  return storage::Error(std::string("no free identifier found in ") + models::TableOf(kind).table);
}

// One transaction around the items of a batch. Each item runs under its own savepoint: an item
// that fails is undone alone, and the items before and after it stay written, as they would
// with one commit per item, at the cost of a single commit.
class ItemTransaction {
 public:
  // Begins the transaction. SQLite: takes the file's write lock at once, so that another handle
  // on the file waits for it instead of failing half-way through when both try to write.
  static storage::Result<ItemTransaction> Begin(storage::Connection& db);

  storage::Executor& DB() { return tx_; }
  // Runs one item; on failure its writes are undone and its error returned.
  template <class Fn>
  storage::Status Item(Fn&& fn) {
    if (auto err = tx_.Exec("SAVEPOINT item")) return err;
    storage::Status failed = fn(static_cast<storage::Executor&>(tx_));
    if (failed) {
      if (auto err = tx_.Exec("ROLLBACK TO SAVEPOINT item")) return err;
    }
    if (auto err = tx_.Exec("RELEASE SAVEPOINT item")) return err;
    return failed;
  }
  storage::Status Commit() { return tx_.Commit(); }

 private:
  explicit ItemTransaction(storage::Transaction tx) : tx_(std::move(tx)) {}
  storage::Transaction tx_;
};

// The source and question identifiers a batch touched, each once, in order of first occurrence.
class TouchedIDs {
 public:
  void Add(std::int64_t sourceID, std::int64_t questionID);
  // Moves the two lists into the batch result under "sourceIds" and "questionIds".
  void MoveInto(graphql::Map& result);

 private:
  static void AddOnce(std::vector<std::int64_t>& ids, std::int64_t id);
  std::vector<std::int64_t> sources_, questions_;
};

// One line on standard output for an item of a batch that was not written.
void PrintItemFailure(std::string_view field, std::size_t index, std::string_view message);

}  // namespace data_server::mutations::batch
