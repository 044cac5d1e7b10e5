/*
 * Registers the two write fields for brenks, both built on the shared resolvers in common.hpp. The
 * create-or-update field turns its arguments into a Brenk, which CreateOrUpdateResolver stores
 * under the open project's counters. The remove field deletes by "id" through RemoveResolver. Both
 * pass the same noHighlights shaper, which runs only when the answer is a record.
 */
#include <vector>

#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/types/brenk.hpp"
#include "models/types/graphql_types.hpp"

namespace data_server::mutations {

void MutationHelper::initBrenkMutations() {
  using models::types::Brenk;
  using namespace detail;
  // A brenk's highlights are not stored with it: both answers carry an empty list.
  auto noHighlights = [](Brenk& b) { b.Highlights.emplace(); };
  AddWriteField({.name = "brenkCreateOrUpdate",
                 .type = models::types::BrenkType,
                 .args = {Arg("id", IntNN()), Arg("author", StringNN()), Arg("color", StringNN()),
                          Arg("description", StringNN()), Arg("parentBrenkId", IntNN()), Arg("title", StringNN()),
                          Arg("x", IntNN()), Arg("y", IntNN())},
                 .description = "Create or update a brenk",
                 .resolve = CreateOrUpdateResolver<Brenk>([](const graphql::Args& a) {
                       Brenk r;
                       r.ID = IntArg(a, "id").value_or(0);
                       r.Author = StringArg(a, "author").value_or("");
                       r.Color = StringArg(a, "color").value_or("");
                       // Description and Title take the optional straight from StringArg, with no
                       // value_or, so a missing argument stays unset rather than becoming "".
                       r.Description = StringArg(a, "description");
                       r.ParentBrenkID = IntArg(a, "parentBrenkId").value_or(0);
                       r.Title = StringArg(a, "title");
                       r.X = IntArg(a, "x").value_or(0);
                       r.Y = IntArg(a, "y").value_or(0);
                       // The time is set inside the build, so the record handed to the store
                       // carries this call's time whether it creates or updates.
                       r.Timestamp = WriteTime();
                       return r;
                     },
                     {.printFailure = true, .shape = noHighlights})});
  // Only "id" is read; the other arguments are declared nullable and ignored. A failed removal is
  // never printed, because these options leave printFailure off.
  AddWriteField({.name = "brenkRemove",
                 .type = models::types::BrenkType,
                 .args = {Arg("id", IntNN()), Arg("author", graphql::String()), Arg("color", graphql::String()),
                          Arg("description", graphql::String()), Arg("parentBrenkId", graphql::Int()),
                          Arg("title", graphql::String()), Arg("x", graphql::Int()), Arg("y", graphql::Int())},
                 .description = "Remove a brenk",
                 .resolve = RemoveResolver<Brenk>({.shape = noHighlights})});
}

}  // namespace data_server::mutations
