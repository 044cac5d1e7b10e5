/*
 * Adds the by-key lookup and the full list for brenk shortcut keys; neither field checks the read
 * right.
 */
#include "data_server/queries/common.hpp"
#include "models/types/brenk_shortcut_key.hpp"
#include "models/types/graphql_types.hpp"

namespace data_server::queries {

void QueryHelper::initBrenkShortcutKeyQueries() {
  using models::types::BrenkShortcutKey;
  // The key is text, so the argument shortcutKey is declared as String, and the empty text adds no
  // condition.
  detail::AddById<BrenkShortcutKey, std::string>(*queryType, "brenkShortcutKeyQueryById", "Get brenkShortcutKey by id",
                                     models::types::BrenkShortcutKeyType, "shortcutKey");
  detail::AddList<BrenkShortcutKey>(*queryType, "brenkShortcutKeyQueryList",
                                    "Get a list of all brenkShortcutKeys", models::types::BrenkShortcutKeyType);
}

}  // namespace data_server::queries
