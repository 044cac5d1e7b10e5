/*
 * Adds the counter, the by-id lookup and the full list for groups, and none of them checks the
 * read right.
 */
#include "data_server/queries/common.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/group.hpp"

namespace data_server::queries {

void QueryHelper::initGroupQueries() {
  using models::types::Group;
  detail::AddMaxId(*queryType, "groupMaxId", "Get max or next groupID", models::IDKind::kGroup);
  detail::AddById<Group>(*queryType, "groupQueryById", "Get group by id", models::types::GroupType);
  // No pattern is given, so the list holds every group in the kind's list order.
  detail::AddList<Group>(*queryType, "groupQueryList", "Get a list of all groups", models::types::GroupType);
}

}  // namespace data_server::queries
