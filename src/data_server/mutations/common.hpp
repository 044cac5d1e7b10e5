#pragma once
// Building blocks shared by the mutation families: the create-or-update and remove fields of a
// record keyed by its identifier, or by the text of its first column.
//
//   AddWriteField({.name = "groupCreateOrUpdate", .type = GroupType,
//                  .args = {detail::Arg("id", detail::IntNN()), ...},
//                  .description = "Create or update group",
//                  .resolve = detail::CreateOrUpdateResolver<Group>(buildGroup)});
//   AddWriteField({.name = "groupRemove", ..., .resolve = detail::RemoveResolver<Group>()});
//
// A write that fails in the store answers the failure's text as the field's error with a null
// value: a reply without errors is sent to the whole party as a record that was written.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "data_server/env/user_env.hpp"
#include "data_server/print.hpp"
#include "data_server/queries/common.hpp"
#include "graphql/graphql.hpp"
#include "json/time.hpp"
#include "models/id_manager.hpp"
#include "models/record_store.hpp"
#include "storage/result.hpp"

namespace data_server::mutations::detail {

using queries::detail::BoolArg;
using queries::detail::IntArg;
using queries::detail::StringArg;

// The error of a field that needs the project while none is open.
inline constexpr const char* kNoProjectOpen = queries::kNoProjectOpen;

inline graphql::InputValue Arg(std::string name, graphql::TypePtr type) {
  return {.name = std::move(name), .type = std::move(type)};
}
inline graphql::TypePtr IntNN() { return graphql::NonNull(graphql::Int()); }
inline graphql::TypePtr StringNN() { return graphql::NonNull(graphql::String()); }
inline graphql::TypePtr BooleanNN() { return graphql::NonNull(graphql::Boolean()); }

// The time a write stamps on its record: now, to the microsecond, the finest that both engines
// keep, so that the answer carries the time as stored.
inline json::Time WriteTime() {
  json::Time t = json::Time::Now();
  t.nanos -= t.nanos % 1000;
  return t;
}

// How a family differs from the plain pattern.
template <class R>
struct WriteOptions {
  // Print the store's failure text on standard output as well.
  bool printFailure = false;
  // Fills what the record does not store before it is answered (a brenk's highlights).
  std::function<void(R&)> shape{};
};

// The field's answer for a write that gave `err`: the record, or the failure as its error.
template <class R>
graphql::Result Answer(const utils::Result<void>& err, R rec, const WriteOptions<R>& opts) {
  if (!err.ok()) {
    if (opts.printFailure) PrintLine(err.error().Message());
    return graphql::Result::Error(err.error().Message());
  }
  if (opts.shape) opts.shape(rec);
  return graphql::Value::Record(std::move(rec));
}

template <class R>
using BuildFn = std::function<R(const graphql::Args&)>;

// Create-or-update keyed by the identifier (see models::CreateOrUpdateRecord): the record built
// from the arguments, stored under the connection's counters, answered as stored.
template <class R>
graphql::Resolver CreateOrUpdateResolver(BuildFn<R> build, WriteOptions<R> opts = {}) {
  return [build = std::move(build), opts = std::move(opts)](const graphql::ResolveParams& p) -> graphql::Result {
    auto project = EnvOf(p).Use();
    if (!project) return graphql::Result::Error(kNoProjectOpen);
    R rec = build(p.args);
    utils::Result<void> err = models::CreateOrUpdateRecord(*project->db, *project->ids, rec);
    return Answer(err, std::move(rec), opts);
  };
}

// Remove by the "id" argument (see models::RemoveRecord): null without an error when "id" is
// not an integer; the removed row as it was, or the zero record when there was none.
template <class R>
graphql::Resolver RemoveResolver(WriteOptions<R> opts = {}) {
  return [opts = std::move(opts)](const graphql::ResolveParams& p) -> graphql::Result {
    auto id = IntArg(p.args, "id");
    if (!id) return graphql::Value();
    auto project = EnvOf(p).Use();
    if (!project) return graphql::Result::Error(kNoProjectOpen);
    auto removed = models::RemoveRecord<R>(*project->db, *id);
    if (!removed) return Answer(utils::Result<void>(removed.error()), R{}, opts);
    return Answer(utils::Result<void>(), std::move(*removed), opts);
  };
}

// Create-or-update of a record keyed by the text of its first column (see
// models::CreateOrUpdateByText). An empty text would address no row of its own, so it is refused
// with `emptyKey` and nothing is stored.
template <class R>
graphql::Resolver CreateOrUpdateByTextResolver(BuildFn<R> build, std::string emptyKey) {
  return [build = std::move(build), emptyKey = std::move(emptyKey)](const graphql::ResolveParams& p) -> graphql::Result {
    auto project = EnvOf(p).Use();
    if (!project) return graphql::Result::Error(kNoProjectOpen);
    R rec = build(p.args);
    if (R::Schema().IsZero(rec, 0)) return graphql::Result::Error(emptyKey);
    utils::Result<void> err = models::CreateOrUpdateByText(*project->db, rec);
    return Answer(err, std::move(rec), WriteOptions<R>{});
  };
}

// Removes every row whose first column holds the text argument `arg`: null without an error when
// it is not a text; the empty record otherwise (an empty text removes nothing).
template <class R>
graphql::Resolver RemoveByTextResolver(std::string arg) {
  return [arg = std::move(arg)](const graphql::ResolveParams& p) -> graphql::Result {
    auto text = StringArg(p.args, arg);
    if (!text) return graphql::Value();
    if (text->empty()) return graphql::Value::Record(R{});
    auto project = EnvOf(p).Use();
    if (!project) return graphql::Result::Error(kNoProjectOpen);
    auto removed = models::RemoveByText<R>(*project->db, *text);
    return Answer(utils::StatusOf(removed), R{}, WriteOptions<R>{});
  };
}

}  // namespace data_server::mutations::detail
