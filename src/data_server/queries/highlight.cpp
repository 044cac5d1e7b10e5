/*
 * Defines the highlight query fields: the shared counter, the by-id lookup and the pattern list,
 * plus fields that read through models::queries and models::types functions. Each resolver written
 * here follows the same order. It reads and checks its required arguments first, returning null
 * without an error when one is missing, and only then leases the open project, giving an error
 * when none is open. OnProject covers the fields without arguments, and the coverage table turns
 * three read functions into three fields in one loop. None of the resolvers written in this file
 * checks the read right.
 */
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

// Copies each given argument into the pattern record. AddList then makes the non-zero fields the
// condition, so a start of 0 or a length of 0 sets no condition.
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
graphql::Resolver OnProject(Fn fn) {
  // The project lease is taken on each call and handed to fn by reference. Without an open
  // project, fn is not called.
  return [fn](const graphql::ResolveParams& p) -> graphql::Result {
    auto project = EnvOf(p).Use();
    if (!project) return graphql::Result::Error(kNoProjectOpen);
    return fn(*project);
  };
}

}  // namespace

void QueryHelper::initHighlightQueries() {
  graphql::Type& root = *queryType;
  // This is a reference to the shared type object, used for every field below that returns
  // highlights.
  const graphql::TypePtr& type = models::types::HighlightType;

  // No needsRead is passed, so the counter answers any user.
  detail::AddMaxId(root, "highlightMaxId", "Get max or next highlightID", models::IDKind::kHighlight);

  // brenkIds is a single text argument that is parsed into integers below, not a list argument.
  root.AddField({.name = "highlightQueryListBySourceQuestionAndBrenks",
                 .type = graphql::ListOf(type),
                 .args = {{.name = "sourceId", .type = NonNull(Int())},
                          {.name = "questionId", .type = NonNull(Int())},
                          {.name = "brenkIds", .type = NonNull(String())}},
                 .description = "Get highlight by criteria",
                 .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                   auto sourceId = detail::IntArg(p.args, "sourceId");
                   auto questionId = detail::IntArg(p.args, "questionId");
                   auto brenkIds = detail::StringArg(p.args, "brenkIds");
                   // All three arguments are needed; if one is missing, the result is null rather
                   // than an empty list.
                   if (!sourceId || !questionId || !brenkIds) return graphql::Value();
                   auto project = EnvOf(p).Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   // Only integers parsed here reach the statement; any other text reads nothing.
                   auto ids = models::queries::ParseBrenkIDs(*brenkIds);
                   // Text that does not parse gives an empty list, not null or an error.
                   if (!ids) return graphql::Value::Records(std::vector<Highlight>{});
                   return graphql::Value::Records(models::queries::HighlightListBySourceQuestionAndBrenks(
                       *project->db, *sourceId, *questionId, *ids));
                 }});

  // Each entry describes one coverage field: its name, its description and the function that reads
  // it from the project's database.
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
  // Each entry becomes one field with no arguments. The read pointer is captured by value, so the
  // local table does not need to outlive this function.
  for (const Coverage& c : coverages) {
    root.AddField({.name = c.name,
                   .type = graphql::ListOf(models::types::HighlightCoverageType),
                   .description = c.description,
                   .resolve = OnProject([read = c.read](env::ProjectLease& project) -> graphql::Result {
                     return graphql::Value::Records(read(*project.db));
                   })});
  }

  root.AddField({.name = "highlightsOverviewPerSourceForBrenk",
                 .type = graphql::ListOf(models::types::HighlightOverviewType),
                 .args = {{.name = "id", .type = Int()}},
                 .description = "Get highlight overview per source for brenk",
                 .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                   auto id = detail::IntArg(p.args, "id");
                   // The id is declared nullable; without it the field is null, not an error.
                   if (!id) return graphql::Value();
                   auto project = EnvOf(p).Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   return graphql::Value::Records(
                       models::queries::HighlightsOverviewPerSourceForBrenk(*project->db, *id));
                 }});

  // OnProject supplies the project check, since this field has no arguments.
  root.AddField({.name = "maxHighlightsCount",
                 .type = Int(),
                 .description = "Get the maximum number of coherent highlights",
                 .resolve = OnProject([](env::ProjectLease& project) -> graphql::Result {
                   return graphql::Value(models::queries::MaxHighlightsCount(*project.db));
                 })});

  root.AddField({.name = "highlightOverlapCount",
                 .type = Int(),
                 .args = {{.name = "brenkId1", .type = NonNull(Int())}, {.name = "brenkId2", .type = NonNull(Int())}},
                 .description = "Get highlight overlaps for brenks",
                 .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                   auto b1 = detail::IntArg(p.args, "brenkId1");
                   auto b2 = detail::IntArg(p.args, "brenkId2");
                   // Both brenk ids are required; if either is missing, the count is null.
                   if (!b1 || !b2) return graphql::Value();
                   auto project = EnvOf(p).Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   return graphql::Value(models::queries::HighlightOverlapCount(*project->db, *b1, *b2));
                 }});

  // Read through v_highlight: with its brenk's color, and not found once its brenk is gone.
  detail::AddById<Highlight>(root, "highlightQueryById", "Get highlight by id", type);

  root.AddField({.name = "highlightQueryListWithCriteria",
                 .type = graphql::ListOf(type),
                 .args = {{.name = "brenkId", .type = NonNull(Int())},
                          {.name = "fieldName", .type = String()},
                          {.name = "operator", .type = String()},
                          {.name = "value", .type = String()},
                          {.name = "keyId", .type = Int()}},
                 .description = "Get highlight by criteria",
                 .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                   auto brenkId = detail::IntArg(p.args, "brenkId");
                   // brenkId is checked before the project, so a missing id gives null even when
                   // no project is open.
                   if (!brenkId) return graphql::Value();
                   auto project = EnvOf(p).Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   auto fieldName = detail::StringArg(p.args, "fieldName");
                   auto op = detail::StringArg(p.args, "operator");
                   auto value = detail::StringArg(p.args, "value");
                   // A criterion needs all three parts; without one of them every highlight of
                   // the brenk is listed and keyId has no effect.
                   bool criterion = fieldName && op && value;
                   // Example: fieldName, operator and value all given with no keyId pass a keyId
                   // of -1. fieldName alone passes three empty texts and -1, so every highlight of
                   // the brenk comes back.
                   std::int64_t keyId = criterion ? detail::IntArg(p.args, "keyId").value_or(-1) : -1;
                   return graphql::Value::Records(models::types::HighlightQueryListWithCriteria(
                       *project->db, project->offline, *brenkId, criterion ? *fieldName : "",
                       criterion ? *op : "", criterion ? *value : "", keyId));
                 }});

  // Keep these arguments in step with HighlightPattern, which reads exactly these six names.
  detail::AddList<Highlight>(root, "highlightQueryList", "Get a list of all highlights", type,
                             {{.name = "author", .type = String()},
                              {.name = "questionId", .type = Int()},
                              {.name = "brenkId", .type = Int()},
                              {.name = "sourceId", .type = Int()},
                              {.name = "start", .type = Int()},
                              {.name = "length", .type = Int()}},
                             &HighlightPattern);

  // The offset field is built by WindowField around HighlightListWithOffset and added as it comes.
  root.AddField(detail::WindowField<Highlight>("highlightQueryListWithOffset",
                                               "Get a list of all highlights with offset", type,
                                               &models::queries::HighlightListWithOffset));
}

}  // namespace data_server::queries
