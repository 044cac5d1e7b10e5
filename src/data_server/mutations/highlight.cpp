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

// The written highlight as the view shows it (with its brenk's colour), or the error of a
// failed write. A row that the view leaves out (its brenk does not exist) gives the all-zero
// highlight although it was stored.
graphql::Result createOrUpdateHighlight(env::UserEnv& e, Highlight h) {
  auto project = e.Use();
  if (!project) return graphql::Result::Error(detail::kNoProjectOpen);
  // A new highlight (identifier 0) or one under the identifier the client chose, stamped with
  // the time of the write; the colour is never stored.
  h.Timestamp = detail::WriteTime();
  if (auto err = models::CreateOrUpdateRecord(*project->db, *project->ids, h); !err.ok()) {
    PrintLine(err.error().Message());
    return graphql::Result::Error(err.error().Message());
  }
  Highlight out;
  if (auto err = out.Read(h.ID, *project->db); !err.ok() && !err.error().IsNotFound()) {
    PrintLine(err.error().Message());
  }
  return graphql::Value::Record(std::move(out));
}

// The highlight as it was before its removal. A highlight that cannot be read through the view
// (none under the identifier, or its brenk is gone) is not removed and gives the all-zero
// highlight; a read or a delete that fails in the store is the field's error.
graphql::Result removeHighlight(env::UserEnv& e, std::int64_t id) {
  auto project = e.Use();
  if (!project) return graphql::Result::Error(detail::kNoProjectOpen);
  Highlight found;
  if (auto err = found.Read(id, *project->db); !err.ok()) {
    PrintLine(err.error().Message());
    if (err.error().IsNotFound()) return graphql::Value::Record(Highlight{});
    return graphql::Result::Error(err.error().Message());
  }
  if (auto err = found.Delete(*project->db); !err.ok()) {
    PrintLine(err.error().Message());
    return graphql::Result::Error(err.error().Message());
  }
  return graphql::Value::Record(std::move(found));
}

// Each item is written as by highlightCreateOrUpdate, in list order; an item that fails is
// printed and undone alone, the others stay written. The reply lists the items as parsed,
// before any identifier was allocated.
graphql::Result createOrUpdateHighlightList(env::UserEnv& e, const graphql::Value& items) {
  return batch::CreateOrUpdateList<Highlight>(e, items, kBatchCreate, "highlights", models::types::HighlightFromObject);
}

// Each item's row is deleted by its identifier, without reading it and without the view, in
// list order; an item that fails is printed and the batch goes on. The reply lists the items
// exactly as the request gave them.
graphql::Result removeHighlightList(env::UserEnv& e, const graphql::Value& items) {
  return batch::RemoveList<Highlight>(e, items, kBatchRemove, "highlights", models::types::HighlightFromObject,
                                      [](storage::Executor& db, Highlight& h) { return h.Delete(db); });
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
                 .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                   env::UserEnv& e = EnvOf(p);
                   Highlight h;
                   h.ID = detail::IntArg(p.args, "id").value_or(0);
                   h.Author = detail::StringArg(p.args, "author").value_or("");
                   h.QuestionID = detail::IntArg(p.args, "questionId").value_or(0);
                   h.BrenkID = detail::IntArg(p.args, "brenkId").value_or(0);
                   h.SourceID = detail::IntArg(p.args, "sourceId").value_or(0);
                   h.Start = detail::IntArg(p.args, "start").value_or(0);
                   h.Length = detail::IntArg(p.args, "length").value_or(0);
                   return createOrUpdateHighlight(e, std::move(h));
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
                 .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                   env::UserEnv& e = EnvOf(p);
                   auto id = detail::IntArg(p.args, "id");
                   if (!id) return graphql::Value();
                   return removeHighlight(e, *id);
                 }});
  AddWriteField({.name = std::string(kBatchCreate),
                 .type = ToReloadHighlights,
                 .args = {{.name = "highlights", .type = graphql::ListOf(models::types::HighlightInputType)}},
                 .description = "Batch create or update highlights.",
                 .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                   env::UserEnv& e = EnvOf(p);
                   const graphql::Value* items = batch::ListArg(p.args, "highlights");
                   if (!items) return graphql::Value();
                   return createOrUpdateHighlightList(e, *items);
                 }});
  AddWriteField({.name = std::string(kBatchRemove),
                 .type = ToReloadHighlights,
                 .args = {{.name = "highlights", .type = graphql::ListOf(models::types::HighlightInputType)}},
                 .description = "Batch remove highlights.",
                 .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                   env::UserEnv& e = EnvOf(p);
                   const graphql::Value* items = batch::ListArg(p.args, "highlights");
                   if (!items) return graphql::Value();
                   return removeHighlightList(e, *items);
                 }});
}

}  // namespace data_server::mutations
