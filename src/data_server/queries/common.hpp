#pragma once
// Building blocks shared by the query families: the MaxId, ById and List conventions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "data_server/context.hpp"
#include "data_server/env/user_env.hpp"
#include "data_server/queries/query_helper.hpp"
#include "graphql/graphql.hpp"
#include "models/id_manager.hpp"
#include "models/queries/record_reads.hpp"
#include "storage/mapper.hpp"

namespace data_server::queries::detail {

// An argument of the declared kind, or nullopt (absent, null or of another kind).
std::optional<std::int64_t> IntArg(const graphql::Args& args, std::string_view name);
std::optional<std::string> StringArg(const graphql::Args& args, std::string_view name);
std::optional<bool> BoolArg(const graphql::Args& args, std::string_view name);

// `<entity>MaxId(next: Boolean!)`: the kind's counter, advanced when next is true. With
// needsRead the field yields null without an error unless the user may read.
void AddMaxId(graphql::Type& root, std::string name, std::string description, models::IDKind kind,
              bool needsRead = false);

// `<entity>QueryById(<argName>: Int)` or, with a text key, `(<argName>: String)`: the first row
// whose key equals the argument (0 or the empty text: no condition), or a record with every
// field zero when none matches; null without an error when the argument is absent.
template <class T, class Key = std::int64_t>
void AddById(graphql::Type& root, std::string name, std::string description, graphql::TypePtr type,
             std::string argName = "id") {
  static_assert(std::is_same_v<Key, std::int64_t> || std::is_same_v<Key, std::string>);
  constexpr bool kByText = std::is_same_v<Key, std::string>;
  root.AddField({.name = std::move(name),
                 .type = std::move(type),
                 .args = {{.name = argName, .type = kByText ? graphql::String() : graphql::Int()}},
                 .description = std::move(description),
                 .resolve = [argName](const graphql::ResolveParams& p) -> graphql::Result {
                   std::optional<Key> key;
                   if constexpr (kByText) {
                     key = StringArg(p.args, argName);
                   } else {
                     key = IntArg(p.args, argName);
                   }
                   if (!key) return graphql::Value();
                   auto project = EnvOf(p).Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   T out{};
                   (void)models::queries::FirstByKey(*project->db, out, *key);  // no row: the empty record
                   return graphql::Value::Record(std::move(out));
                 }});
}

// Builds the pattern record of a List field from its arguments.
template <class T>
using PatternFn = void (*)(const graphql::Args&, T&);

// `<entity>QueryList`: every row matching the non-zero fields of the pattern, in the kind's list
// order. Never null: [] when nothing is read.
template <class T>
void AddList(graphql::Type& root, std::string name, std::string description, graphql::TypePtr type,
             std::vector<graphql::InputValue> args = {}, PatternFn<T> pattern = nullptr) {
  root.AddField({.name = std::move(name),
                 .type = graphql::ListOf(std::move(type)),
                 .args = std::move(args),
                 .description = std::move(description),
                 .resolve = [pattern](const graphql::ResolveParams& p) -> graphql::Result {
                   auto project = EnvOf(p).Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   storage::Where where;
                   if (pattern) {
                     T rec{};
                     pattern(p.args, rec);
                     where = storage::NonZeroWhere(rec);
                   }
                   auto rows = models::queries::ListInOrder<T>(*project->db, where);
                   if (!rows) return graphql::Value::Records(std::vector<T>{});
                   return graphql::Value::Records(std::move(*rows));
                 }});
}

}  // namespace data_server::queries::detail
