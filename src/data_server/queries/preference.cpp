/*
 * Adds two preference fields: a lookup by the string argument "key" and an unfiltered list of all
 * preferences. Preferences get no max-id field.
 */
#include "data_server/queries/common.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/preference.hpp"

namespace data_server::queries {

void QueryHelper::initPreferenceQueries() {
  using models::types::Preference;
  detail::AddById<Preference, std::string>(*queryType, "preferenceQueryById", "Get preference by id",
                               models::types::PreferenceType, "key");
  detail::AddList<Preference>(*queryType, "preferenceQueryList", "Get a list of all preferences",
                              models::types::PreferenceType);
}

}  // namespace data_server::queries
