#include "data_server/queries/common.hpp"
#include "data_server/queries/window.hpp"
#include "models/queries/highlight_queries.hpp"
#include "models/types/analysis.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/highlight.hpp"

namespace data_server::queries {

namespace {

using models::types::Highlight;
using graphql::Int;
using graphql::NonNull;
using graphql::String;

// Highlights are read through v_highlight, so they carry their brenk's color and a highlight
// whose brenk is gone is neither found nor listed.
constexpr std::string_view kHighlightView = "v_highlight";

void HighlightPattern(const graphql::Args& args, Highlight& rec) {
  if (auto v = detail::StringArg(args, "author")) rec.Author = *v;
  if (auto v = detail::IntArg(args, "questionId")) rec.QuestionID = *v;
  if (auto v = detail::IntArg(args, "brenkId")) rec.BrenkID = *v;
  if (auto v = detail::IntArg(args, "sourceId")) rec.SourceID = *v;
  if (auto v = detail::IntArg(args, "start")) rec.Start = *v;
  if (auto v = detail::IntArg(args, "length")) rec.Length = *v;
}

// A field without arguments whose value is computed from the open project.
template <class Fn>
graphql::Resolver OnProject(const std::shared_ptr<env::UserEnv>& env, Fn fn) {
  return [env, fn](const graphql::ResolveParams&) -> graphql::Result {
    auto project = env->Use();
    if (!project) return graphql::Result::Error(kNoProjectOpen);
    return fn(*project);
  };
}

}  // namespace

void QueryHelper::initHighlightQueries() {
  graphql::Type& root = *queryType;
  const graphql::TypePtr& type = models::types::HighlightType;
  auto e = env;

  detail::AddMaxId(root, e, "highlightMaxId", "Get max or next highlightID", models::IDKind::kHighlight);

  root.AddField({.name = "highlightQueryListBySourceQuestionAndBrenks",
                 .type = graphql::ListOf(type),
                 .args = {{.name = "sourceId", .type = NonNull(Int())},
                          {.name = "questionId", .type = NonNull(Int())},
                          {.name = "brenkIds", .type = NonNull(String())}},
                 .description = "Get highlight by criteria",
                 .resolve = [e](const graphql::ResolveParams& p) -> graphql::Result {
                   auto sourceId = detail::IntArg(p.args, "sourceId");
                   auto questionId = detail::IntArg(p.args, "questionId");
                   auto brenkIds = detail::StringArg(p.args, "brenkIds");
                   if (!sourceId || !questionId || !brenkIds) return graphql::Value();
                   auto project = e->Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   // Only integers parsed here reach the statement; any other text reads nothing.
                   auto ids = models::queries::ParseBrenkIDs(*brenkIds);
                   if (!ids) return graphql::Value::Records(std::vector<Highlight>{});
                   return graphql::Value::Records(models::queries::HighlightListBySourceQuestionAndBrenks(
                       *project->db, *sourceId, *questionId, *ids));
                 }});

  struct Coverage {
    const char* name;
    const char* description;
    std::vector<models::types::HighlightCoverage> (*read)(storage::Executor&);
  };
  const Coverage coverages[] = {
      {"highlightsCoverageByAuthor", "Get highlight coverage by author", &models::types::HighlightsCoverageByAuthor},
      {"highlightsCoverageByBrenk", "Get highlight coverage by brenk", &models::types::HighlightsCoverageByBrenk},
      {"highlightsCoverageByBrenkAndAuthor", "Get highlight coverage by brenk and author",
       &models::types::HighlightsCoverageByBrenkAndAuthor},
  };
  for (const Coverage& c : coverages) {
    root.AddField({.name = c.name,
                   .type = graphql::ListOf(models::types::HighlightCoverageType),
                   .description = c.description,
                   .resolve = OnProject(e, [read = c.read](env::ProjectLease& project) -> graphql::Result {
                     return graphql::Value::Records(read(*project.db));
                   })});
  }

  root.AddField({.name = "highlightsOverviewPerSourceForBrenk",
                 .type = graphql::ListOf(models::types::HighlightOverviewType),
                 .args = {{.name = "id", .type = Int()}},
                 .description = "Get highlight overview per source for brenk",
                 .resolve = [e](const graphql::ResolveParams& p) -> graphql::Result {
                   auto id = detail::IntArg(p.args, "id");
                   if (!id) return graphql::Value();
                   auto project = e->Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   return graphql::Value::Records(
                       models::queries::HighlightsOverviewPerSourceForBrenk(*project->db, *id));
                 }});

  root.AddField({.name = "maxHighlightsCount",
                 .type = Int(),
                 .description = "Get the maximum number of coherent highlights",
                 .resolve = OnProject(e, [](env::ProjectLease& project) -> graphql::Result {
                   return graphql::Value(models::queries::MaxHighlightsCount(*project.db));
                 })});

  root.AddField({.name = "highlightOverlapCount",
                 .type = Int(),
                 .args = {{.name = "brenkId1", .type = NonNull(Int())}, {.name = "brenkId2", .type = NonNull(Int())}},
                 .description = "Get highlight overlaps for brenks",
                 .resolve = [e](const graphql::ResolveParams& p) -> graphql::Result {
                   auto b1 = detail::IntArg(p.args, "brenkId1");
                   auto b2 = detail::IntArg(p.args, "brenkId2");
                   if (!b1 || !b2) return graphql::Value();
                   auto project = e->Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   return graphql::Value(models::queries::HighlightOverlapCount(*project->db, *b1, *b2));
                 }});

  root.AddField({.name = "highlightQueryById",
                 .type = type,
                 .args = {{.name = "id", .type = Int()}},
                 .description = "Get highlight by id",
                 .resolve = [e](const graphql::ResolveParams& p) -> graphql::Result {
                   auto id = detail::IntArg(p.args, "id");
                   if (!id) return graphql::Value();
                   auto project = e->Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   Highlight out{};
                   storage::Where where;
                   if (*id != 0) where.Eq("highlightId", *id);
                   (void)storage::First(*project->db, out, where, kHighlightView);  // no row: all zero
                   return graphql::Value::Record(std::move(out));
                 }});

  root.AddField({.name = "highlightQueryListWithCriteria",
                 .type = graphql::ListOf(type),
                 .args = {{.name = "brenkId", .type = NonNull(Int())},
                          {.name = "fieldName", .type = String()},
                          {.name = "operator", .type = String()},
                          {.name = "value", .type = String()},
                          {.name = "keyId", .type = Int()}},
                 .description = "Get highlight by criteria",
                 .resolve = [e](const graphql::ResolveParams& p) -> graphql::Result {
                   auto brenkId = detail::IntArg(p.args, "brenkId");
                   if (!brenkId) return graphql::Value();
                   auto project = e->Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   auto fieldName = detail::StringArg(p.args, "fieldName");
                   auto op = detail::StringArg(p.args, "operator");
                   auto value = detail::StringArg(p.args, "value");
                   // A criterion needs all three parts; without one of them every highlight of
                   // the brenk is listed and keyId has no effect.
                   bool criterion = fieldName && op && value;
                   std::int64_t keyId = criterion ? detail::IntArg(p.args, "keyId").value_or(-1) : -1;
                   return graphql::Value::Records(models::types::HighlightQueryListWithCriteria(
                       *project->db, project->offline, *brenkId, criterion ? *fieldName : "",
                       criterion ? *op : "", criterion ? *value : "", keyId));
                 }});

  root.AddField({.name = "highlightQueryList",
                 .type = graphql::ListOf(type),
                 .args = {{.name = "author", .type = String()},
                          {.name = "questionId", .type = Int()},
                          {.name = "brenkId", .type = Int()},
                          {.name = "sourceId", .type = Int()},
                          {.name = "start", .type = Int()},
                          {.name = "length", .type = Int()}},
                 .description = "Get a list of all highlights",
                 .resolve = [e](const graphql::ResolveParams& p) -> graphql::Result {
                   auto project = e->Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   Highlight pattern{};
                   HighlightPattern(p.args, pattern);
                   auto rows = storage::Find<Highlight>(*project->db, storage::NonZeroWhere(pattern),
                                                        "\"highlightId\"", kHighlightView);
                   if (!rows) return graphql::Value::Records(std::vector<Highlight>{});
                   return graphql::Value::Records(std::move(*rows));
                 }});

  root.AddField(detail::WindowField<Highlight>(e, "highlightQueryListWithOffset",
                                               "Get a list of all highlights with offset", type,
                                               &models::queries::HighlightListWithOffset));
}

}  // namespace data_server::queries
