#include "data_server/queries/common.hpp"

namespace data_server::queries {

// The fields of this family are not served yet.
void QueryHelper::initMemoQueries() {}

}  // namespace data_server::queries
