/*
 * Builds the GraphQL root object and provides the argument readers and the max-id field that the
 * query families share. InitQueries creates "Query" and then has each family add its fields to it,
 * so queryType must be set before any init* call runs. IntArg, StringArg and BoolArg turn an
 * argument into an optional that is empty both when the argument is absent and when it holds
 * another kind of value. AddMaxId builds a field that either reads the current identifier of a
 * kind or reserves a new one against the project's database.
 */
#include "data_server/queries/query_helper.hpp"

#include <utility>

#include "data_server/queries/common.hpp"

namespace data_server::queries {

std::shared_ptr<graphql::Type> QueryHelper::InitQueries() {
  // Each call replaces the object, and every init* below adds its fields through queryType, so
  // this assignment must come first.
  queryType = graphql::NewObject("Query");
  initGroupQueries();
  initGroupBrenkQueries();
  initHighlightQueries();
  initKeyValueQueries();
  initMemoQueries();
  initPreferenceQueries();
  initQuestionAnswerQueries();
  initQuestionQueries();
  initBrenkQueries();
  initBrenkShortcutKeyQueries();
  initSourceMetadataKeyQueries();
  initSourceMetadataQueries();
  initSourceMetadataValueQueries();
  initSourceQueries();
  initChatQueries();
  return queryType;
}

namespace detail {

// A missing argument, an explicit null and a value of another kind all give nullopt, so callers
// cannot tell these cases apart.
std::optional<std::int64_t> IntArg(const graphql::Args& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || !it->second.IsInt()) return std::nullopt;
  return it->second.AsInt();
}

std::optional<std::string> StringArg(const graphql::Args& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || !it->second.IsString()) return std::nullopt;
  return std::string(it->second.AsString());
}

std::optional<bool> BoolArg(const graphql::Args& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || !it->second.IsBool()) return std::nullopt;
  return it->second.AsBool();
}

// When needsRead is set, a user whose CanQuery() is false gets null with no error, before the
// arguments or the project are looked at.
void AddMaxId(graphql::Type& root, std::string name, std::string description, models::IDKind kind,
              bool needsRead) {
  root.AddField({.name = std::move(name),
                 .type = graphql::Int(),
                 .args = {{.name = "next", .type = graphql::NonNull(graphql::Boolean())}},
                 .description = std::move(description),
                 .resolve = [kind, needsRead](const graphql::ResolveParams& p) -> graphql::Result {
                   env::UserEnv& e = EnvOf(p);
                   if (needsRead && !e.User().CanQuery()) return graphql::Value();
                   // "next" is declared non-null, yet a missing or non-boolean value is still
                   // answered with an error here.
                   auto next = BoolArg(p.args, "next");
                   if (!next) return graphql::Result::Error("next is a required parameter");
                   auto project = e.Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   std::int64_t id = 0;
                   if (*next) {
                     // A client stores a record under what it reserved: the identifier must be
                     // free in the project, whatever other processes stored since the open.
                     auto reserved = project->ids->Reserve(kind, *project->db);
                     if (!reserved) return graphql::Result::Error(reserved.error().Message());
                     id = *reserved;
                   } else {
                     // With next false, the value comes from the identifier store alone, and the
                     // database is not consulted.
                     id = project->ids->Get(kind, false);
                   }
                   // Only a reservation that yields 0 counts as the kind's table running out of
                   // identifiers; a 0 read with next false is returned as it is.
                   if (*next && id == 0) {
                     return graphql::Result::Error(std::string("no identifier left in ") +
                                                   models::TableOf(kind).table);
                   }
                   return graphql::Value(id);
                 }});
}

}  // namespace detail

}  // namespace data_server::queries
