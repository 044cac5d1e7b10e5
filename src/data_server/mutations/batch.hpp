#pragma once
// What the highlight and memo families share: storing a record under a fresh or a chosen
// identifier, and running a batch of items in one transaction with a savepoint per item.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data_server/env/user_env.hpp"
#include "data_server/mutations/common.hpp"
#include "graphql/graphql.hpp"
#include "models/id_manager.hpp"
#include "models/record_store.hpp"
#include "storage/connection.hpp"
#include "storage/mapper.hpp"
#include "storage/result.hpp"

namespace data_server::mutations::batch {

// A list argument (read its items with ListSize and ListItem: a large literal is made item by
// item), or null when the argument is absent.
inline const graphql::Value* ListArg(const graphql::Map& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || !it->second.IsList()) return nullptr;
  return &it->second;
}

// Create-or-update of one batch item inside the batch's transaction (see
// models::CreateOrUpdateRecord). On SQLite at most one of its statements changes anything, and
// that one is its last (ItemWrites::kLastStatement). On PostgreSQL an insert that loses a race for a fresh
// identifier to another writer aborts the transaction, so there each attempt at a fresh
// identifier runs under a savepoint of its own and a lost attempt is undone before the next.
// SQLite needs none: the batch holds the file's write lock, so only an existing row can refuse.
template <class R>
utils::Result<void> StoreItem(storage::Executor& tx, models::IDManager& ids, R& rec) {
  if (rec.ID != 0 || tx.IsSQLite()) return models::CreateOrUpdateRecord(tx, ids, rec);
  constexpr models::IDKind kind = models::IDKindOf<R>::value;
  constexpr int kAttempts = 10000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A client may have stored a record under the largest identifier; nothing is left past it.
    if (ids.Get(kind, false) >= models::kMaxID) {
      return storage::Error(std::string("no identifier left in ") + models::TableOf(kind).table);
    }
    if (auto err = tx.Exec("SAVEPOINT new_id"); !err.ok()) return err;
    rec.ID = ids.Get(kind, true);
    if (rec.ID == 0) {
      (void)tx.Exec("ROLLBACK TO SAVEPOINT new_id");
      return storage::Error(std::string("no identifier left in ") + models::TableOf(kind).table);
    }
    auto inserted = storage::InsertIfAbsent(tx, rec);
    if (inserted && *inserted) return tx.Exec("RELEASE SAVEPOINT new_id");
    if (auto err = tx.Exec("ROLLBACK TO SAVEPOINT new_id"); !err.ok()) return err;
    if (!inserted) return inserted.error();
    if (auto err = ids.Reseed(kind, tx); !err.ok()) return err;
  }
  return storage::Error(std::string("no free identifier found in ") + models::TableOf(kind).table);
}

// What the items of a batch write. kLastStatement: at most one statement of an item changes
// anything, and nothing of the item runs after it.
enum class ItemWrites { kAny, kLastStatement };

// One transaction around the items of a batch. An item that fails is undone alone, and the
// items before and after it stay written, as they would with one commit per item, at the cost of
// a single commit. Each item runs under its own savepoint, except on SQLite where an item writes
// with its last statement only: a statement that fails is undone by SQLite itself, so the
// item's failure leaves nothing of it (the savepoint was most of the engine's time in a batch).
class ItemTransaction {
 public:
  // Begins the transaction; on SQLite it holds the file's write lock from its start, so that
  // another handle on the file waits for it instead of failing half-way through.
  static storage::Result<ItemTransaction> Begin(storage::Connection& db, ItemWrites writes = ItemWrites::kAny);

  storage::Executor& DB() { return tx_; }
  // Runs one item; on failure its writes are undone and its error returned.
  template <class Fn>
  utils::Result<void> Item(Fn&& fn) {
    if (!savepoints_) {
      utils::Result<void> failed = fn(static_cast<storage::Executor&>(tx_));
      if (!failed.ok() && tx_.Lost()) return Break(std::move(failed).error());
      return failed;
    }
    if (auto err = tx_.Exec("SAVEPOINT item"); !err.ok()) return Break(std::move(err).error());
    utils::Result<void> failed = fn(static_cast<storage::Executor&>(tx_));
    if (!failed.ok()) {
      // The savepoint is gone only when the item's failure ended the whole transaction.
      if (!tx_.Exec("ROLLBACK TO SAVEPOINT item").ok()) return Break(std::move(failed).error());
    }
    if (auto err = tx_.Exec("RELEASE SAVEPOINT item"); !err.ok()) return Break(std::move(err).error());
    return failed;
  }
  // The transaction itself failed (some failures, such as a full disk, make SQLite roll back the
  // whole transaction): the items so far are not written and no further item may run.
  const utils::Result<void>& Broken() const { return broken_; }
  utils::Result<void> Commit() { return tx_.Commit(); }

 private:
  ItemTransaction(storage::Transaction tx, bool savepoints) : tx_(std::move(tx)), savepoints_(savepoints) {}
  utils::Result<void> Break(storage::Error err) {
    broken_ = err;
    return err;
  }
  storage::Transaction tx_;
  bool savepoints_;
  utils::Result<void> broken_;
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

// Runs `item` for each input object of the list `items`, in list order, in one ItemTransaction:
// an item that is not an object or that fails is printed under `field` and the batch goes on.
// Each item is made when its turn comes and dropped after it. Gives the failure of the batch as
// a whole (already printed): then nothing of it is written.
using ItemFn = std::function<utils::Result<void>(storage::Executor&, std::size_t, const graphql::Value&)>;
utils::Result<void> RunItems(storage::Connection& db, const graphql::Value& items, std::string_view field,
                             const ItemFn& item, ItemWrites writes = ItemWrites::kAny);

// The reply's list of a create-or-update batch: each item as parsed (before any identifier was
// allocated), parsed again from the request's list when the reply is written, so that the batch
// never holds a record per item; null for an item that is not an object.
template <class R, class FromMap>
class ParsedItems final : public graphql::LazyList {
 public:
  ParsedItems(graphql::Value items, FromMap fromMap) : items_(std::move(items)), fromMap_(std::move(fromMap)) {}
  std::size_t size() const override { return items_.ListSize(); }
  graphql::Value At(std::size_t i) const override {
    graphql::Value item = items_.ListItem(i);
    return item.IsMap() ? graphql::Value::Record(R(fromMap_(item))) : graphql::Value();
  }

 private:
  graphql::Value items_;
  FromMap fromMap_;
};

// Each item is written as by the family's createOrUpdate field, stamped with the time of the
// write. The reply lists the items under `key` as parsed, before any identifier was allocated.
template <class R, class FromMap>
graphql::Result CreateOrUpdateList(env::UserEnv& e, const graphql::Value& items, std::string_view field,
                                   std::string_view key, FromMap fromMap) {
  auto project = e.Use();
  if (!project) return graphql::Result::Error(detail::kNoProjectOpen);
  TouchedIDs touched;
  auto err = RunItems(*project->db, items, field, [&](storage::Executor& db, std::size_t, const graphql::Value& item) {
    R rec = fromMap(item);
    touched.Add(rec.SourceID, rec.QuestionID);
    rec.Timestamp = detail::WriteTime();
    return StoreItem(db, *project->ids, rec);
  }, ItemWrites::kLastStatement);
  if (!err.ok()) return graphql::Result::Error(err.error().Message());
  graphql::Map result;
  touched.MoveInto(result);
  result[std::string(key)] = graphql::Value::Lazy(std::make_shared<const ParsedItems<R, FromMap>>(items, fromMap));
  return graphql::Value(std::move(result));
}

// Each item is removed by `remove(db, record)`. The reply lists the items under `key` exactly as
// the request gave them (the request's list itself, not a copy).
template <class R, class FromMap, class Remove>
graphql::Result RemoveList(env::UserEnv& e, const graphql::Value& items, std::string_view field,
                           std::string_view key, FromMap fromMap, Remove remove) {
  auto project = e.Use();
  if (!project) return graphql::Result::Error(detail::kNoProjectOpen);
  TouchedIDs touched;
  auto err = RunItems(*project->db, items, field, [&](storage::Executor& db, std::size_t, const graphql::Value& item) {
    R rec = fromMap(item);
    touched.Add(rec.SourceID, rec.QuestionID);
    return remove(db, rec);
  });
  if (!err.ok()) return graphql::Result::Error(err.error().Message());
  graphql::Map result;
  touched.MoveInto(result);
  result[std::string(key)] = items;
  return graphql::Value(std::move(result));
}

}  // namespace data_server::mutations::batch
