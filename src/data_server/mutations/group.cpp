#include "data_server/mutations/mutation_helper.hpp"

namespace data_server::mutations {

// Not served yet. Its fields change project records: add them with AddWriteField.
void MutationHelper::initGroupMutations() {}

}  // namespace data_server::mutations
