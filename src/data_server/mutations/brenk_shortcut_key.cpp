/*
 * Registers brenk shortcut key fields keyed by the shortcut key text rather than by an identifier.
 * Create-or-update refuses an empty key with its own message before anything is stored. Remove
 * deletes every row holding the given key.
 */
#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/types/brenk_shortcut_key.hpp"
#include "models/types/graphql_types.hpp"

namespace data_server::mutations {

void MutationHelper::initBrenkShortcutKeyMutations() {
  using models::types::BrenkShortcutKey;
  using namespace detail;
  AddWriteField({.name = "brenkShortcutKeyCreateOrUpdate",
                 .type = models::types::BrenkShortcutKeyType,
                 .args = {Arg("shortcutKey", StringNN()), Arg("brenkId", IntNN())},
                 .description = "Create or update a brenkShortcutKey",
                 .resolve = CreateOrUpdateByTextResolver<BrenkShortcutKey>([](const graphql::Args& a) {
                       BrenkShortcutKey r;
                       // A missing key becomes "". The record's first column is then zero, so
                       // CreateOrUpdateByTextResolver answers the error passed below.
                       r.ShortcutKey = StringArg(a, "shortcutKey").value_or("");
                       r.BrenkID = IntArg(a, "brenkId").value_or(0);
                       return r;
                     },
                     "the shortcut key of a brenk must not be empty")});
  AddWriteField({.name = "brenkShortcutKeyRemove",
                 .type = models::types::BrenkShortcutKeyType,
                 .args = {Arg("shortcutKey", StringNN()), Arg("brenkId", graphql::Int())},
                 .description = "Remove a brenkShortcutKey",
                 .resolve = RemoveByTextResolver<BrenkShortcutKey>("shortcutKey")});
}

}  // namespace data_server::mutations
