/*
 * Registers the two preference mutations through AddField, so neither carries a write-right check.
 * Both are built with the by-text resolver builders, and removal is given the argument name "key".
 */
#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/preference.hpp"

namespace data_server::mutations {

// Any user who has the project open may change its preferences: no right is checked.
void MutationHelper::initPreferenceMutations() {
  using models::types::Preference;
  using namespace detail;
  AddField({.name = "preferenceCreateOrUpdate",
            .type = models::types::PreferenceType,
            .args = {Arg("key", StringNN()), Arg("value", StringNN())},
            .description = "Create oe update preference",
            .resolve = CreateOrUpdateByTextResolver<Preference>([](const graphql::Args& a) {
                  // An absent key or value becomes the empty text. The text passed to the builder
                  // after this lambda concerns an empty key.
                  Preference r;
                  r.Key = StringArg(a, "key").value_or("");
                  r.Value = StringArg(a, "value").value_or("");
                  return r;
                },
                "the key of a preference must not be empty")});
  // Only key is non-null here; value is declared but may be omitted.
  AddField({.name = "preferenceRemove",
            .type = models::types::PreferenceType,
            .args = {Arg("key", StringNN()), Arg("value", graphql::String())},
            .description = "Remove a preference",
            .resolve = RemoveByTextResolver<Preference>("key")});
}

}  // namespace data_server::mutations
