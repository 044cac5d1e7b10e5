/*
 * Registers write-guarded create-or-update and remove fields for sources, each with an author, an
 * icon and a title.
 */
#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/source.hpp"

namespace data_server::mutations {

void MutationHelper::initSourceMutations() {
  using models::types::Source;
  using namespace detail;
  AddWriteField({.name = "sourceCreateOrUpdate",
                 .type = models::types::SourceType,
                 .args = {Arg("id", IntNN()), Arg("author", StringNN()), Arg("icon", StringNN()),
                          Arg("title", StringNN())},
                 .description = "Create or update a source",
                 .resolve = CreateOrUpdateResolver<Source>([](const graphql::Args& a) {
                   Source r;
                   // The id falls back to 0 when its argument yields no value.
                   r.ID = IntArg(a, "id").value_or(0);
                   r.Author = StringArg(a, "author").value_or("");
                   r.Icon = StringArg(a, "icon").value_or("");
                   // Title keeps the optional exactly as returned, with no empty-text fallback,
                   // unlike author and icon.
                   r.Title = StringArg(a, "title");
                   // This is set from WriteTime() on every call; no argument supplies it.
                   r.Timestamp = WriteTime();
                   return r;
                 })});
  // Remove requires only id; author, icon and title are optional.
  AddWriteField({.name = "sourceRemove",
                 .type = models::types::SourceType,
                 .args = {Arg("id", IntNN()), Arg("author", graphql::String()), Arg("icon", graphql::String()),
                          Arg("title", graphql::String())},
                 .description = "Remove a source",
                 .resolve = RemoveResolver<Source>()});
}

}  // namespace data_server::mutations
