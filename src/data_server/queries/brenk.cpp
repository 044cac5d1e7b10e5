/*
 * Defines the brenk query fields, and each of them yields null to a user without the read right.
 * Simple fields come from the shared AddMaxId, AddById and AddList builders. AddById and AddList
 * are then wrapped after the fact by RequireRead, which swaps in a checking resolver around the
 * one already registered. The fields written here check the right themselves, before they read any
 * argument or lease the project. A criterion that is only partly given makes the criteria list
 * return null.
 */
#include <string_view>
#include <utility>

#include "data_server/queries/common.hpp"
#include "models/queries/brenk_queries.hpp"
#include "models/types/analysis.hpp"
#include "models/types/brenk.hpp"
#include "models/types/graphql_types.hpp"

namespace data_server::queries {

namespace {

using models::types::Brenk;

// Every brenk field yields null, without an error, to a user who may not read the project,
// before anything else; while no project is open the right is empty, so that is their answer
// then too.
void RequireRead(graphql::Type& root, std::string_view name) {
  // RequireRead must run after the field is added. An unknown name leaves the root untouched.
  const graphql::Field* field = root.FindField(name);
  if (!field) return;
  // The copy keeps the name, type, arguments and description; only the resolver is replaced. The
  // old resolver is captured by value, so it still does the reading.
  graphql::Field guarded = *field;
  guarded.resolve = [inner = field->resolve](const graphql::ResolveParams& p) -> graphql::Result {
    if (!EnvOf(p).User().CanQuery()) return graphql::Value();
    return inner(p);
  };
  root.AddField(std::move(guarded));
}

// A field that counts for one identifier argument; needs the read right.
void AddCount(graphql::Type& root, std::string name, std::string description, std::string argName,
              std::int64_t (*count)(storage::Executor&, std::int64_t)) {
  // The argument is declared as a non-null Int named by argName. The count function receives the
  // open project's database together with that argument's value.
  root.AddField({.name = std::move(name),
                 .type = graphql::Int(),
                 .args = {{.name = argName, .type = graphql::NonNull(graphql::Int())}},
                 .description = std::move(description),
                 .resolve = [argName, count](const graphql::ResolveParams& p) -> graphql::Result {
                   env::UserEnv& e = EnvOf(p);
                   // Order matters here. The right is checked before the argument and the project,
                   // so a user without it gets null even when no project is open.
                   if (!e.User().CanQuery()) return graphql::Value();
                   auto id = detail::IntArg(p.args, argName);
                   // An absent argument gives null without an error; in this resolver, only a
                   // missing project gives an error.
                   if (!id) return graphql::Value();
                   auto project = e.Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   return graphql::Value(count(*project->db, *id));
                 }});
}

// Plain texts and numbers add a condition when not empty or 0; the two nullable texts whenever
// they are given, so an empty description selects the brenks whose description is empty.
void BrenkPattern(const graphql::Args& args, Brenk& rec) {
  if (auto v = detail::StringArg(args, "author")) rec.Author = *v;
  if (auto v = detail::StringArg(args, "color")) rec.Color = *v;
  if (auto v = detail::StringArg(args, "description")) rec.Description = *v;
  if (auto v = detail::IntArg(args, "parentBrenkId")) rec.ParentBrenkID = *v;
  if (auto v = detail::StringArg(args, "title")) rec.Title = *v;
  if (auto v = detail::IntArg(args, "x")) rec.X = *v;
  if (auto v = detail::IntArg(args, "y")) rec.Y = *v;
}

}  // namespace

void QueryHelper::initBrenkQueries() {
  // needsRead makes this counter yield null, not an error, for a user without the read right.
  detail::AddMaxId(*queryType, "brenkMaxId", "Get max or next brenkID", models::IDKind::kBrenk,
                   /*needsRead=*/true);

  detail::AddById<Brenk>(*queryType, "brenkQueryById", "Get brenk by id", models::types::BrenkType);
  // This wraps the field just added, so the ById lookup runs only for a user who may read.
  RequireRead(*queryType, "brenkQueryById");

  // Both counts go through AddCount. The first passes the parent id and the second passes the
  // brenk's own id.
  AddCount(*queryType, "brenkHasChildren", "Get the number of children for a parent", "parentBrenkId",
           &models::queries::BrenkHasChildren);
  AddCount(*queryType, "brenkOverlapCount", "Get the number of overlaps with a brenk", "id",
           &models::queries::BrenkOverlappingCount);

  queryType->AddField({.name = "brenkIdsForBrenksWithOverlap",
                       .type = graphql::ListOf(graphql::Int()),
                       .description = "Get the ids of the brenks which are overlapping with another",
                       .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                         if (!EnvOf(p).User().CanQuery()) return graphql::Value();
                         auto project = EnvOf(p).Use();
                         if (!project) return graphql::Result::Error(kNoProjectOpen);
                         graphql::List ids;
                         // Each id is copied into a GraphQL list, so an empty result gives []
                         // rather than null.
                         for (std::int64_t id : models::types::BrenkIDListForBrenksWithOverlaps(*project->db)) {
                           ids.emplace_back(id);
                         }
                         return graphql::Value(std::move(ids));
                       }});

  // The pattern fills in only the arguments given, and AddList turns the non-zero fields into the
  // condition. With no arguments, every brenk is listed.
  detail::AddList<Brenk>(*queryType, "brenkQueryList", "Get a list of all brenks", models::types::BrenkType,
                         {{.name = "author", .type = graphql::String()},
                          {.name = "color", .type = graphql::String()},
                          {.name = "description", .type = graphql::String()},
                          {.name = "parentBrenkId", .type = graphql::Int()},
                          {.name = "title", .type = graphql::String()},
                          {.name = "x", .type = graphql::Int()},
                          {.name = "y", .type = graphql::Int()}},
                         &BrenkPattern);
  // Guarding happens after AddList, because RequireRead copies the field registered under this
  // name.
  RequireRead(*queryType, "brenkQueryList");

  queryType->AddField(
      {.name = "brenkQueryListWithHighlightsAndCriteria",
       .type = graphql::ListOf(models::types::BrenkType),
       .args = {{.name = "fieldName", .type = graphql::String()},
                {.name = "operator", .type = graphql::String()},
                {.name = "value", .type = graphql::String()},
                {.name = "keyId", .type = graphql::Int()}},
       .description = "Get a list of all brenks",
       .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
         if (!EnvOf(p).User().CanQuery()) return graphql::Value();
         std::int64_t keyId = detail::IntArg(p.args, "keyId").value_or(-1);
         auto fieldName = detail::StringArg(p.args, "fieldName");
         auto op = detail::StringArg(p.args, "operator");
         auto value = detail::StringArg(p.args, "value");
         // A criterion given in part selects nothing rather than everything.
         if (fieldName && (!op || !value)) return graphql::Value();
         auto project = EnvOf(p).Use();
         if (!project) return graphql::Result::Error(kNoProjectOpen);
         // With a full criterion, its three texts are passed on. project->offline is handed to the
         // read in both branches.
         auto brenks = fieldName ? models::types::BrenksWithHighlightsAndCritera(*project->db, project->offline,
                                                                                 *fieldName, *op, *value, keyId)
                                 : models::types::BrenksWithHighlightsAndCritera(*project->db, project->offline, "",
                                                                                 "", "", keyId);
         // A failed read gives null here, not the [] that AddList gives.
         if (!brenks) return graphql::Value();
         return graphql::Value::Records(std::move(*brenks));
       }});
}

}  // namespace data_server::queries
