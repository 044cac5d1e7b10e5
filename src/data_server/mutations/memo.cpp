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
#include "models/types/memo.hpp"

namespace data_server::mutations {

namespace {

using models::types::Memo;

constexpr std::string_view kBatchCreate = "memoBatchCreateOrUpdate";
constexpr std::string_view kBatchRemove = "memoBatchRemove";

// Each item is written as by memoCreateOrUpdate, in list order; an item that fails is printed
// and undone alone, the others stay written. The reply lists the items as parsed, before any
// identifier was allocated.
graphql::Result createOrUpdateMemoList(env::UserEnv& e, const graphql::Value& items) {
  return batch::CreateOrUpdateList<Memo>(e, items, kBatchCreate, "memos", models::types::MemoFromObject);
}

// Each item is removed as by memoRemove, in list order; an item that fails is printed and the
// batch goes on. The reply lists the items exactly as the request gave them.
graphql::Result removeMemoList(env::UserEnv& e, const graphql::Value& items) {
  return batch::RemoveList<Memo>(e, items, kBatchRemove, "memos", models::types::MemoFromObject,
                                 [](storage::Executor& db, const Memo& m) {
                                   return utils::StatusOf(models::RemoveRecord<Memo>(db, m.ID));
                                 });
}

}  // namespace

void MutationHelper::initMemoMutations() {
  InitResultTypes();  // built at start; a server made without the start-up sequence builds them here
  using graphql::Int;
  using graphql::String;
  using namespace detail;
  AddWriteField({.name = "memoCreateOrUpdate",
                 .type = models::types::MemoType,
                 .args = {Arg("id", IntNN()), Arg("author", StringNN()), Arg("content", StringNN()),
                          Arg("questionId", IntNN()), Arg("sourceId", IntNN()), Arg("start", IntNN()),
                          Arg("length", IntNN())},
                 .description = "Create or update a memo",
                 .resolve = CreateOrUpdateResolver<Memo>([](const graphql::Args& a) {
                   Memo r;
                   r.ID = IntArg(a, "id").value_or(0);
                   r.Author = StringArg(a, "author").value_or("");
                   r.Content = StringArg(a, "content");
                   r.QuestionID = IntArg(a, "questionId").value_or(0);
                   r.SourceID = IntArg(a, "sourceId").value_or(0);
                   r.Start = IntArg(a, "start").value_or(0);
                   r.Length = IntArg(a, "length").value_or(0);
                   r.Timestamp = WriteTime();
                   return r;
                 })});
  AddWriteField({.name = "memoRemove",
                 .type = models::types::MemoType,
                 .args = {Arg("id", IntNN()), Arg("author", String()), Arg("content", String()),
                          Arg("questionId", Int()), Arg("sourceId", Int()), Arg("start", Int()),
                          Arg("length", Int())},
                 .description = "Remove a memo",
                 .resolve = RemoveResolver<Memo>()});
  AddWriteField({.name = std::string(kBatchCreate),
                 .type = ToReloadMemos,
                 .args = {{.name = "memos", .type = graphql::ListOf(models::types::MemoInputType)}},
                 .description = "Batch create or update memos.",
                 .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                   env::UserEnv& e = EnvOf(p);
                   const graphql::Value* items = batch::ListArg(p.args, "memos");
                   if (!items) return graphql::Value();
                   return createOrUpdateMemoList(e, *items);
                 }});
  AddWriteField({.name = std::string(kBatchRemove),
                 .type = ToReloadMemos,
                 .args = {{.name = "memos", .type = graphql::ListOf(models::types::MemoInputType)}},
                 .description = "Batch remove memos.",
                 .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                   env::UserEnv& e = EnvOf(p);
                   const graphql::Value* items = batch::ListArg(p.args, "memos");
                   if (!items) return graphql::Value();
                   return removeMemoList(e, *items);
                 }});
}

}  // namespace data_server::mutations
