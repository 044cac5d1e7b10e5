#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data_server/mutations/batch.hpp"
#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "data_server/print.hpp"
#include "models/types/from_map.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/highlight.hpp"

namespace data_server::mutations {

namespace {

using models::types::Highlight;

constexpr std::string_view kBatchCreate = "highlightBatchCreateOrUpdate";
constexpr std::string_view kBatchRemove = "highlightBatchRemove";

// A new highlight (identifier 0) or one under the identifier the client chose, stamped with
// the time of the write; the colour is never stored. In a batch `tx` is its transaction.
storage::Status storeHighlight(storage::Executor& db, models::IDManager& ids, Highlight& h, bool inTransaction) {
  h.Timestamp = detail::WriteTime();
  if (inTransaction) return batch::StoreItem(db, ids, h);
  return models::CreateOrUpdateRecord(db, ids, h);
}

// The written highlight as the view shows it (with its brenk's colour), or the error of a
// failed write. A row that the view leaves out (its brenk does not exist) gives the all-zero
// highlight although it was stored.
graphql::Result createOrUpdateHighlight(env::UserEnv& e, Highlight h) {
  auto project = e.Use();
  if (!project) return graphql::Result::Error(detail::kNoProjectOpen);
  if (auto err = storeHighlight(*project->db, *project->ids, h, false)) {
    PrintLine(err->Message());
    return graphql::Result::Error(err->Message());
  }
  Highlight out;
  if (auto err = out.Read(h.ID, *project->db); err && !err->IsNotFound()) PrintLine(err->Message());
  return graphql::Value::Record(std::move(out));
}

// The highlight as it was before its removal. A highlight that cannot be read through the view
// (none under the identifier, or its brenk is gone) is not removed and gives the all-zero
// highlight; a read or a delete that fails in the store is the field's error.
graphql::Result removeHighlight(env::UserEnv& e, std::int64_t id) {
  auto project = e.Use();
  if (!project) return graphql::Result::Error(detail::kNoProjectOpen);
  Highlight found;
  if (auto err = found.Read(id, *project->db)) {
    PrintLine(err->Message());
    if (err->IsNotFound()) return graphql::Value::Record(Highlight{});
    return graphql::Result::Error(err->Message());
  }
  if (auto err = found.Delete(*project->db)) {
    PrintLine(err->Message());
    return graphql::Result::Error(err->Message());
  }
  return graphql::Value::Record(std::move(found));
}

// Each item is written as by highlightCreateOrUpdate, in list order; an item that fails is
// printed and undone alone, the others stay written. The reply lists the items as parsed,
// before any identifier was allocated.
graphql::Result createOrUpdateHighlightList(env::UserEnv& e, const graphql::List& items) {
  auto project = e.Use();
  if (!project) return graphql::Result::Error(detail::kNoProjectOpen);
  auto parsed = std::make_shared<std::vector<Highlight>>();
  parsed->reserve(items.size());
  batch::TouchedIDs touched;
  for (const graphql::Value& item : items) {
    Highlight h = item.IsMap() ? models::types::HighlightFromMap(item.AsMap()) : Highlight{};
    if (item.IsMap()) touched.Add(h.SourceID, h.QuestionID);
    parsed->push_back(std::move(h));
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
      Highlight h = (*parsed)[i];
      auto err = tx->Item([&](storage::Executor& db) { return storeHighlight(db, *project->ids, h, true); });
      if (err) batch::PrintItemFailure(kBatchCreate, i, err->Message());
      if (tx->Broken()) break;
    }
    if (const auto& broken = tx->Broken()) {
      PrintLine(broken->Message());
      return graphql::Result::Error(broken->Message());
    }
    if (auto err = tx->Commit()) {
      PrintLine(err->Message());
      return graphql::Result::Error(err->Message());
    }
  }

  graphql::List list;
  list.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    list.push_back(items[i].IsMap() ? graphql::Value::Record(static_cast<const void*>(&(*parsed)[i])) : graphql::Value());
  }
  graphql::Map result;
  touched.MoveInto(result);
  result["highlights"] = graphql::Value::ListKeeping(std::move(list), std::move(parsed));
  return graphql::Value(std::move(result));
}

// Each item's row is deleted by its identifier, without reading it and without the view, in
// list order; an item that fails is printed and the batch goes on. The reply lists the items
// exactly as the request gave them.
graphql::Result removeHighlightList(env::UserEnv& e, const graphql::List& items) {
  auto project = e.Use();
  if (!project) return graphql::Result::Error(detail::kNoProjectOpen);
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
      Highlight h = models::types::HighlightFromMap(items[i].AsMap());
      touched.Add(h.SourceID, h.QuestionID);
      auto err = tx->Item([&h](storage::Executor& db) { return h.Delete(db); });
      if (err) batch::PrintItemFailure(kBatchRemove, i, err->Message());
      if (tx->Broken()) break;
    }
    if (const auto& broken = tx->Broken()) {
      PrintLine(broken->Message());
      return graphql::Result::Error(broken->Message());
    }
    if (auto err = tx->Commit()) {
      PrintLine(err->Message());
      return graphql::Result::Error(err->Message());
    }
  }
  graphql::Map result;
  touched.MoveInto(result);
  result["highlights"] = graphql::Value(items);
  return graphql::Value(std::move(result));
}

}  // namespace

void MutationHelper::initHighlightMutations() {
  InitResultTypes();  // built at start; a server made without the start-up sequence builds them here
  using graphql::Int;
  using graphql::NonNull;
  using graphql::String;
  AddWriteField({.name = "highlightCreateOrUpdate",
                 .type = models::types::HighlightType,
                 .args = {{.name = "id", .type = NonNull(Int())},
                          {.name = "author", .type = NonNull(String())},
                          {.name = "questionId", .type = NonNull(Int())},
                          {.name = "brenkId", .type = NonNull(Int())},
                          {.name = "sourceId", .type = NonNull(Int())},
                          {.name = "start", .type = NonNull(Int())},
                          {.name = "length", .type = NonNull(Int())}},
                 .description = "Create or update a highlight",
                 .resolve = [e = env](const graphql::ResolveParams& p) -> graphql::Result {
                   Highlight h;
                   h.ID = detail::IntArg(p.args, "id").value_or(0);
                   h.Author = detail::StringArg(p.args, "author").value_or("");
                   h.QuestionID = detail::IntArg(p.args, "questionId").value_or(0);
                   h.BrenkID = detail::IntArg(p.args, "brenkId").value_or(0);
                   h.SourceID = detail::IntArg(p.args, "sourceId").value_or(0);
                   h.Start = detail::IntArg(p.args, "start").value_or(0);
                   h.Length = detail::IntArg(p.args, "length").value_or(0);
                   return createOrUpdateHighlight(*e, std::move(h));
                 }});
  AddWriteField({.name = "highlightRemove",
                 .type = models::types::HighlightType,
                 .args = {{.name = "id", .type = NonNull(Int())},
                          {.name = "author", .type = String()},
                          {.name = "questionId", .type = Int()},
                          {.name = "brenkId", .type = Int()},
                          {.name = "sourceId", .type = Int()},
                          {.name = "start", .type = Int()},
                          {.name = "length", .type = Int()}},
                 .description = "Remove a highlight",
                 .resolve = [e = env](const graphql::ResolveParams& p) -> graphql::Result {
                   auto id = detail::IntArg(p.args, "id");
                   if (!id) return graphql::Value();
                   return removeHighlight(*e, *id);
                 }});
  AddWriteField({.name = std::string(kBatchCreate),
                 .type = ToReloadHighlights,
                 .args = {{.name = "highlights", .type = graphql::ListOf(models::types::HighlightInputType)}},
                 .description = "Batch create or update highlights.",
                 .resolve = [e = env](const graphql::ResolveParams& p) -> graphql::Result {
                   const graphql::List* items = batch::ListArg(p.args, "highlights");
                   if (!items) return graphql::Value();
                   return createOrUpdateHighlightList(*e, *items);
                 }});
  AddWriteField({.name = std::string(kBatchRemove),
                 .type = ToReloadHighlights,
                 .args = {{.name = "highlights", .type = graphql::ListOf(models::types::HighlightInputType)}},
                 .description = "Batch remove highlights.",
                 .resolve = [e = env](const graphql::ResolveParams& p) -> graphql::Result {
                   const graphql::List* items = batch::ListArg(p.args, "highlights");
                   if (!items) return graphql::Value();
                   return removeHighlightList(*e, *items);
                 }});
}

}  // namespace data_server::mutations
