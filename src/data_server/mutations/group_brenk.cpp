/*
 * Registers create-or-update and remove for group brenk records. Each record has its own
 * identifier and holds a group identifier and a brenk identifier; both fields use the shared
 * resolvers with default options.
 */
#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/group_brenk.hpp"

namespace data_server::mutations {

void MutationHelper::initGroupBrenkMutations() {
  using models::types::GroupBrenk;
  using namespace detail;
  AddWriteField({.name = "groupBrenkCreateOrUpdate",
                 .type = models::types::GroupBrenkType,
                 .args = {Arg("id", IntNN()), Arg("groupId", IntNN()), Arg("brenkId", IntNN())},
                 .description = "Create or update group brenk",
                 .resolve = CreateOrUpdateResolver<GroupBrenk>([](const graphql::Args& a) {
                   GroupBrenk r;
                   r.ID = IntArg(a, "id").value_or(0);
                   // The "groupId" argument fills the field Group. Any missing identifier here
                   // becomes 0.
                   r.Group = IntArg(a, "groupId").value_or(0);
                   r.BrenkID = IntArg(a, "brenkId").value_or(0);
                   return r;
                 })});
  // Removal goes by "id" alone. "groupId" and "brenkId" are declared nullable and are ignored, so
  // they do not narrow which row is removed.
  AddWriteField({.name = "groupBrenkRemove",
                 .type = models::types::GroupBrenkType,
                 .args = {Arg("id", IntNN()), Arg("groupId", graphql::Int()), Arg("brenkId", graphql::Int())},
                 .description = "Remove a group brenk",
                 .resolve = RemoveResolver<GroupBrenk>()});
}

}  // namespace data_server::mutations
