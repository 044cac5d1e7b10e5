/*
 * Runs the items of a batch mutation inside one storage transaction and records which identifiers
 * they touched. RunItems begins an ItemTransaction and runs each list item that is a map. A failed
 * item is printed and the batch goes on, but it stops once the transaction itself breaks, and it
 * commits only when nothing broke. Begin decides whether items need savepoints, and TouchedIDs
 * keeps source and question identifiers in first-seen order for the reply.
 */
#include "data_server/mutations/batch.hpp"

#include <algorithm>

#include "data_server/print.hpp"

namespace data_server::mutations::batch {

storage::Result<ItemTransaction> ItemTransaction::Begin(storage::Connection& db, ItemWrites writes) {
  auto tx = db.Begin();
  if (!tx) return tx.error();
  // For example, SQLite with kLastStatement starts false and is turned true only by the trigger
  // check below, while PostgreSQL or kAny gives true without that query.
  bool savepoints = !tx->IsSQLite() || writes != ItemWrites::kLastStatement;
  if (!savepoints) {
    // A trigger can make one statement write elsewhere first and then fail without undoing
    // that (RAISE(FAIL)). The service makes none, but a file may come with some; the schema
    // cannot change while the transaction holds the write lock.
    auto trigger = tx->Query("SELECT 1 FROM sqlite_master WHERE type = 'trigger' LIMIT 1");
    if (!trigger) return trigger.error();
    savepoints = !trigger->Empty();
  }
  return ItemTransaction(std::move(*tx), savepoints);
}

// The linear search keeps first-occurrence order; each add costs time in proportion to the number
// of distinct identifiers already kept.
void TouchedIDs::AddOnce(std::vector<std::int64_t>& ids, std::int64_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void TouchedIDs::Add(std::int64_t sourceID, std::int64_t questionID) {
  AddOnce(sources_, sourceID);
  AddOnce(questions_, questionID);
}

void TouchedIDs::MoveInto(graphql::Map& result) {
  auto list = [](const std::vector<std::int64_t>& ids) {
    graphql::List out;
    out.reserve(ids.size());
    for (std::int64_t id : ids) out.emplace_back(id);
    return graphql::Value(std::move(out));
  };
  result["sourceIds"] = list(sources_);
  result["questionIds"] = list(questions_);
}

void PrintItemFailure(std::string_view field, std::size_t index, std::string_view message) {
  std::string line(field);
  line += ": item ";
  line += std::to_string(index);
  line += ": ";
  line += message;
  PrintLine(line);
}

utils::Result<void> RunItems(storage::Connection& db, const graphql::Value& items, std::string_view field,
                             const ItemFn& item, ItemWrites writes) {
  const std::size_t n = items.ListSize();
  // An empty list returns success without beginning a transaction.
  if (n == 0) return {};
  auto tx = ItemTransaction::Begin(db, writes);
  if (!tx) {
    PrintLine(tx.error().Message());
    return tx.error();
  }
  for (std::size_t i = 0; i < n; ++i) {
    const graphql::Value one = items.ListItem(i);
    if (!one.IsMap()) {
      PrintItemFailure(field, i, "not an input object");
      continue;
    }
    auto err = tx->Item([&](storage::Executor& x) { return item(x, i, one); });
    if (!err.ok()) PrintItemFailure(field, i, err.error().Message());
    // This is checked after the item's failure is printed, so the cause is reported before the
    // batch stops and the broken error is returned.
    if (!tx->Broken().ok()) break;
  }
  if (const auto& broken = tx->Broken(); !broken.ok()) {
    PrintLine(broken.error().Message());
    return broken;
  }
  if (auto err = tx->Commit(); !err.ok()) {
    PrintLine(err.error().Message());
    return err;
  }
  return {};
}

}  // namespace data_server::mutations::batch
