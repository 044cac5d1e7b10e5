/*
 * Registers group create-or-update and remove on the shared resolvers with default options.
 * Failures are not printed, and answers are sent as stored.
 */
#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/group.hpp"

namespace data_server::mutations {

void MutationHelper::initGroupMutations() {
  using models::types::Group;
  using namespace detail;
  AddWriteField({.name = "groupCreateOrUpdate",
                 .type = models::types::GroupType,
                 .args = {Arg("id", IntNN()), Arg("description", StringNN())},
                 .description = "Create or update group",
                 .resolve = CreateOrUpdateResolver<Group>([](const graphql::Args& a) {
                   Group r;
                   r.ID = IntArg(a, "id").value_or(0);
                   // Unlike a brenk's description, a missing one becomes "" rather than staying
                   // unset.
                   r.Description = StringArg(a, "description").value_or("");
                   return r;
                 })});
  // Only "id" is read; "description" is accepted and ignored.
  AddWriteField({.name = "groupRemove",
                 .type = models::types::GroupType,
                 .args = {Arg("id", IntNN()), Arg("description", graphql::String())},
                 .description = "Remove a group",
                 .resolve = RemoveResolver<Group>()});
}

}  // namespace data_server::mutations
