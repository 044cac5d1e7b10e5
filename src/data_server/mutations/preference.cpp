#include "data_server/mutations/mutation_helper.hpp"

namespace data_server::mutations {

// Not served yet. Any user with the project open may use its fields: add them with AddField.
void MutationHelper::initPreferenceMutations() {}

}  // namespace data_server::mutations
