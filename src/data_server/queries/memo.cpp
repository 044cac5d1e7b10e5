/*
 * Adds the memo fields to the query root: a max/next identifier field, a lookup by id, a filtered
 * list and a source-window list. The filtered list passes its optional arguments through
 * MemoPattern, which copies into a pattern Memo each argument that is present and of the right
 * kind. The window field reads the memos of one source and question inside an offset range through
 * MemoListWithOffset.
 */
#include "data_server/queries/common.hpp"
#include "data_server/queries/window.hpp"
#include "models/queries/highlight_queries.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/memo.hpp"

namespace data_server::queries {

namespace {

// IntArg and StringArg are empty for a missing, null or wrongly typed argument, so any of these
// leaves that field of rec as AddList created it.
void MemoPattern(const graphql::Args& args, models::types::Memo& rec) {
  if (auto v = detail::StringArg(args, "author")) rec.Author = *v;
  if (auto v = detail::IntArg(args, "questionId")) rec.QuestionID = *v;
  if (auto v = detail::IntArg(args, "sourceId")) rec.SourceID = *v;
  if (auto v = detail::IntArg(args, "start")) rec.Start = *v;
  if (auto v = detail::IntArg(args, "length")) rec.Length = *v;
}

}  // namespace

void QueryHelper::initMemoQueries() {
  using models::types::Memo;
  detail::AddMaxId(*queryType, "memoMaxId", "Get max or next memoID", models::IDKind::kMemo);
  detail::AddById<Memo>(*queryType, "memoQueryById", "Get memo by id", models::types::MemoType);
  detail::AddList<Memo>(*queryType, "memoQueryList", "Get a list of all memos", models::types::MemoType,
                        {{.name = "author", .type = graphql::String()},
                         {.name = "questionId", .type = graphql::Int()},
                         {.name = "sourceId", .type = graphql::Int()},
                         {.name = "start", .type = graphql::Int()},
                         {.name = "length", .type = graphql::Int()}},
                        &MemoPattern);
  // Unlike the other three fields, this one is built by WindowField and added directly, and all
  // four of its arguments are declared non-null.
  queryType->AddField(detail::WindowField<Memo>("memoQueryListWithOffset", "Get a list of all memos with offset",
                                                models::types::MemoType, &models::queries::MemoListWithOffset));
}

}  // namespace data_server::queries
