/*
 * Adds the counter, the by-id lookup and the unfiltered list for group brenks. Unlike the brenk
 * fields, none of them checks the read right.
 */
#include "data_server/queries/common.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/group_brenk.hpp"

namespace data_server::queries {

void QueryHelper::initGroupBrenkQueries() {
  using models::types::GroupBrenk;
  // needsRead is left at its default of false, so the counter answers any user.
  detail::AddMaxId(*queryType, "groupBrenkMaxId", "Get max or next groupBrenkID", models::IDKind::kGroupBrenk);
  detail::AddById<GroupBrenk>(*queryType, "groupBrenkQueryById", "Get groupBrenk by id",
                              models::types::GroupBrenkType);
  detail::AddList<GroupBrenk>(*queryType, "groupBrenkQueryList", "Get a list of all group brenks",
                              models::types::GroupBrenkType);
}

}  // namespace data_server::queries
