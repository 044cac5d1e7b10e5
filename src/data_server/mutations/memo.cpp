#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data_server/mutations/batch.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "data_server/print.hpp"
#include "models/types/from_map.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/memo.hpp"

namespace data_server::mutations {

namespace {

using models::types::Memo;

constexpr std::string_view kBatchCreate = "memoBatchCreateOrUpdate";
constexpr std::string_view kBatchRemove = "memoBatchRemove";

storage::Where byID(std::int64_t id) { return storage::Where{{"memoId", id}}; }

// Stores the memo with the current time and gives it as written: after an insert the record
// inserted, after an update the row as found with the written fields laid over it (a zero
// plain field is not written; a present content always is, the empty text included).
// Identifier 0 takes a fresh identifier and only ever inserts; any other identifier is written
// as the client sent it and keeps the counter clear of it.
storage::Result<Memo> storeMemo(storage::Executor& db, models::IDManager& ids, Memo m, bool inTransaction) {
  m.Timestamp = json::Time::Now();
  if (m.ID == 0) {
    if (auto err = batch::CreateNew(db, ids, m, inTransaction)) return *err;
    return m;
  }
  ids.Observe<Memo>(m.ID);
  Memo found;
  if (auto err = storage::First(db, found, byID(m.ID))) {
    if (!err->IsNotFound()) return *err;
    if (auto ins = storage::Insert(db, m)) return *ins;
    return m;
  }
  if (auto err = storage::UpsertWhere(db, m, byID(m.ID))) return *err;
  const storage::Table<Memo>& t = Memo::Schema();
  for (std::size_t i = 0; i < t.Size(); ++i) {
    if (!t.IsZero(m, i)) t.Set(found, i, t.Ref(m, i));
  }
  return found;
}

// The memo as it was before its removal; the all-zero memo when the identifier is not positive
// or names no memo (nothing is removed then).
storage::Result<Memo> removeMemo(storage::Executor& db, std::int64_t id) {
  if (id <= 0) return Memo{};
  Memo found;
  if (auto err = storage::First(db, found, byID(id))) {
    if (err->IsNotFound()) return Memo{};
    return *err;
  }
  if (auto err = storage::DeleteByKey<Memo>(db, id)) return *err;
  return found;
}

graphql::Result createOrUpdateMemo(env::UserEnv& e, Memo me) {
  auto project = e.Use();
  if (!project) return graphql::Result::Error(batch::kNoProjectOpen);
  auto written = storeMemo(*project->db, *project->ids, std::move(me), false);
  if (!written) {
    PrintLine(written.error().Message());
    return graphql::Result::Error(written.error().Message());
  }
  return graphql::Value::Record(std::move(*written));
}

graphql::Result removeMemoField(env::UserEnv& e, std::int64_t id) {
  auto project = e.Use();
  if (!project) return graphql::Result::Error(batch::kNoProjectOpen);
  auto removed = removeMemo(*project->db, id);
  if (!removed) {
    PrintLine(removed.error().Message());
    return graphql::Result::Error(removed.error().Message());
  }
  return graphql::Value::Record(std::move(*removed));
}

// Each item is written as by memoCreateOrUpdate, in list order; an item that fails is printed
// and undone alone, the others stay written. The reply lists the items as parsed, before any
// identifier was allocated.
graphql::Result createOrUpdateMemoList(env::UserEnv& e, const graphql::List& items) {
  auto project = e.Use();
  if (!project) return graphql::Result::Error(batch::kNoProjectOpen);
  auto parsed = std::make_shared<std::vector<Memo>>();
  parsed->reserve(items.size());
  batch::TouchedIDs touched;
  for (const graphql::Value& item : items) {
    Memo m = item.IsMap() ? models::types::MemoFromMap(item.AsMap()) : Memo{};
    if (item.IsMap()) touched.Add(m.SourceID, m.QuestionID);
    parsed->push_back(std::move(m));
  }
  if (!items.empty()) {
    auto tx = batch::ItemTransaction::Begin(*project->db);
    if (!tx) {
      PrintLine(tx.error().Message());
      return graphql::Result::Error(tx.error().Message());
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].IsMap()) {
        batch::PrintItemFailure(kBatchCreate, i, "not an input object");
        continue;
      }
      auto err = tx->Item([&](storage::Executor& db) {
        return storeMemo(db, *project->ids, (*parsed)[i], true).status();
      });
      if (err) batch::PrintItemFailure(kBatchCreate, i, err->Message());
    }
    if (auto err = tx->Commit()) {
      PrintLine(err->Message());
      return graphql::Result::Error(err->Message());
    }
  }
  graphql::List list;
  list.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    list.push_back(items[i].IsMap() ? graphql::Value::Record(static_cast<const void*>(&(*parsed)[i]))
                                    : graphql::Value());
  }
  graphql::Map result;
  touched.MoveInto(result);
  result["memos"] = graphql::Value::ListKeeping(std::move(list), std::move(parsed));
  return graphql::Value(std::move(result));
}

// Each item is removed as by memoRemove, in list order; an item that fails is printed and the
// batch goes on. The reply lists the items exactly as the request gave them.
graphql::Result removeMemoList(env::UserEnv& e, const graphql::List& items) {
  auto project = e.Use();
  if (!project) return graphql::Result::Error(batch::kNoProjectOpen);
  batch::TouchedIDs touched;
  if (!items.empty()) {
    auto tx = batch::ItemTransaction::Begin(*project->db);
    if (!tx) {
      PrintLine(tx.error().Message());
      return graphql::Result::Error(tx.error().Message());
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].IsMap()) {
        batch::PrintItemFailure(kBatchRemove, i, "not an input object");
        continue;
      }
      Memo m = models::types::MemoFromMap(items[i].AsMap());
      touched.Add(m.SourceID, m.QuestionID);
      auto err = tx->Item([&m](storage::Executor& db) { return removeMemo(db, m.ID).status(); });
      if (err) batch::PrintItemFailure(kBatchRemove, i, err->Message());
    }
    if (auto err = tx->Commit()) {
      PrintLine(err->Message());
      return graphql::Result::Error(err->Message());
    }
  }
  graphql::Map result;
  touched.MoveInto(result);
  result["memos"] = graphql::Value(items);
  return graphql::Value(std::move(result));
}

}  // namespace

void MutationHelper::initMemoMutations() {
  InitResultTypes();  // built at start; a server made without the start-up sequence builds them here
  using graphql::Int;
  using graphql::NonNull;
  using graphql::String;
  AddWriteField({.name = "memoCreateOrUpdate",
                 .type = models::types::MemoType,
                 .args = {{.name = "id", .type = NonNull(Int())},
                          {.name = "author", .type = NonNull(String())},
                          {.name = "content", .type = NonNull(String())},
                          {.name = "questionId", .type = NonNull(Int())},
                          {.name = "sourceId", .type = NonNull(Int())},
                          {.name = "start", .type = NonNull(Int())},
                          {.name = "length", .type = NonNull(Int())}},
                 .description = "Create or update a memo",
                 .resolve = [e = env](const graphql::ResolveParams& p) -> graphql::Result {
                   Memo m;
                   batch::TakeInt(p.args, "id", m.ID);
                   batch::TakeText(p.args, "author", m.Author);
                   if (auto it = p.args.find(std::string_view("content")); it != p.args.end() && it->second.IsString()) {
                     m.Content = std::string(it->second.AsString());
                   }
                   batch::TakeInt(p.args, "questionId", m.QuestionID);
                   batch::TakeInt(p.args, "sourceId", m.SourceID);
                   batch::TakeInt(p.args, "start", m.Start);
                   batch::TakeInt(p.args, "length", m.Length);
                   return createOrUpdateMemo(*e, std::move(m));
                 }});
  AddWriteField({.name = "memoRemove",
                 .type = models::types::MemoType,
                 .args = {{.name = "id", .type = NonNull(Int())},
                          {.name = "author", .type = String()},
                          {.name = "content", .type = String()},
                          {.name = "questionId", .type = Int()},
                          {.name = "sourceId", .type = Int()},
                          {.name = "start", .type = Int()},
                          {.name = "length", .type = Int()}},
                 .description = "Remove a memo",
                 .resolve = [e = env](const graphql::ResolveParams& p) -> graphql::Result {
                   auto it = p.args.find(std::string_view("id"));
                   if (it == p.args.end() || !it->second.IsInt()) return graphql::Value();
                   return removeMemoField(*e, it->second.AsInt());
                 }});
  AddWriteField({.name = std::string(kBatchCreate),
                 .type = ToReloadMemos,
                 .args = {{.name = "memos", .type = graphql::ListOf(models::types::MemoInputType)}},
                 .description = "Batch create or update memos.",
                 .resolve = [e = env](const graphql::ResolveParams& p) -> graphql::Result {
                   const graphql::List* items = batch::ListArg(p.args, "memos");
                   if (!items) return graphql::Value();
                   return createOrUpdateMemoList(*e, *items);
                 }});
  AddWriteField({.name = std::string(kBatchRemove),
                 .type = ToReloadMemos,
                 .args = {{.name = "memos", .type = graphql::ListOf(models::types::MemoInputType)}},
                 .description = "Batch remove memos.",
                 .resolve = [e = env](const graphql::ResolveParams& p) -> graphql::Result {
                   const graphql::List* items = batch::ListArg(p.args, "memos");
                   if (!items) return graphql::Value();
                   return removeMemoList(*e, *items);
                 }});
}

}  // namespace data_server::mutations
