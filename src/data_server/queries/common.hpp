#pragma once
// Building blocks shared by the query families: the MaxId, ById and List conventions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data_server/env/user_env.hpp"
#include "data_server/queries/query_helper.hpp"
#include "graphql/graphql.hpp"
#include "models/id_manager.hpp"
#include "storage/mapper.hpp"

namespace data_server::queries::detail {

// An argument of the declared kind, or nullopt (absent, null or of another kind).
std::optional<std::int64_t> IntArg(const graphql::Args& args, std::string_view name);
std::optional<std::string> StringArg(const graphql::Args& args, std::string_view name);
std::optional<bool> BoolArg(const graphql::Args& args, std::string_view name);

// `<entity>MaxId(next: Boolean!)`: the kind's counter, advanced when next is true. With
// needsRead the field yields null without an error unless the user may read.
void AddMaxId(graphql::Type& root, const std::shared_ptr<env::UserEnv>& env, std::string name,
              std::string description, models::IDKind kind, bool needsRead = false);

// `<entity>QueryById(id: Int)`: the first row whose identifier equals id (0: no condition), or a
// record with every field zero when none matches; null without an error when id is absent.
template <class T>
void AddById(graphql::Type& root, const std::shared_ptr<env::UserEnv>& env, std::string name,
             std::string description, graphql::TypePtr type) {
  root.AddField({.name = std::move(name),
                 .type = std::move(type),
                 .args = {{.name = "id", .type = graphql::Int()}},
                 .description = std::move(description),
                 .resolve = [env](const graphql::ResolveParams& p) -> graphql::Result {
                   auto id = IntArg(p.args, "id");
                   if (!id) return graphql::Value();
                   auto project = env->Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   T out{};
                   storage::Where where;
                   if (*id != 0) where.Eq(T::Schema().Meta().OrderColumn(), *id);
                   (void)storage::First(*project->db, out, where);  // no row: the empty record
                   return graphql::Value::Record(std::move(out));
                 }});
}

// ById of the two records keyed by text: an empty key places no condition.
template <class T>
void AddByKey(graphql::Type& root, const std::shared_ptr<env::UserEnv>& env, std::string name,
              std::string description, graphql::TypePtr type, std::string argName) {
  root.AddField({.name = std::move(name),
                 .type = std::move(type),
                 .args = {{.name = argName, .type = graphql::String()}},
                 .description = std::move(description),
                 .resolve = [env, argName](const graphql::ResolveParams& p) -> graphql::Result {
                   auto key = StringArg(p.args, argName);
                   if (!key) return graphql::Value();
                   auto project = env->Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   T out{};
                   storage::Where where;
                   if (!key->empty()) where.Eq(T::Schema().Meta().OrderColumn(), *key);
                   (void)storage::First(*project->db, out, where);
                   return graphql::Value::Record(std::move(out));
                 }});
}

// Builds the pattern record of a List field from its arguments.
template <class T>
using PatternFn = void (*)(const graphql::Args&, T&);

// `<entity>QueryList`: every row matching the non-zero fields of the pattern, in `order` (an
// ORDER BY text of ours; empty for the database's order). Never null: [] when nothing is read.
template <class T>
void AddList(graphql::Type& root, const std::shared_ptr<env::UserEnv>& env, std::string name,
             std::string description, graphql::TypePtr type, std::string order,
             std::vector<graphql::InputValue> args = {}, PatternFn<T> pattern = nullptr) {
  root.AddField({.name = std::move(name),
                 .type = graphql::ListOf(std::move(type)),
                 .args = std::move(args),
                 .description = std::move(description),
                 .resolve = [env, order, pattern](const graphql::ResolveParams& p) -> graphql::Result {
                   auto project = env->Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   storage::Where where;
                   if (pattern) {
                     T rec{};
                     pattern(p.args, rec);
                     where = storage::NonZeroWhere(rec);
                   }
                   auto rows = storage::Find<T>(*project->db, where, order);
                   if (!rows) return graphql::Value::Records(std::vector<T>{});
                   return graphql::Value::Records(std::move(*rows));
                 }});
}

}  // namespace data_server::queries::detail
