// The service entry: every module takes its start-up step once, in order, then the mode's
// branch serves until the process is killed or serving fails.
#include <cstdio>
#include <iostream>

#include "controllers/cloud.hpp"
#include "controllers/controllers.hpp"
#include "controllers/local.hpp"
#include "data_server/graphql_server.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "middleware/guards.hpp"
#include "models/config.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"
#include "utils/allocator.hpp"
#include "utils/env.hpp"

namespace {

// Cloud mode: names the registry database. Opening it and migrating its "projects" table come
// with the registry itself; until then the step only requires its variable.
void openProjectRegistry() {
  if (utils::IsLocal()) return;
  (void)utils::GetEnvVar("PROJECTDB", true);
}

// Cloud mode: the account service's privilege endpoint must be configured; the privilege lookup
// that calls it reads it again when it is built.
void readPrivilegeEndpoint() {
  if (utils::IsLocal()) return;
  (void)utils::GetEnvVar("project_privilege_endpoint", true);
}

// Cloud mode: the internal key and the token verify key.
void readKeys() {
  if (utils::IsLocal()) return;
  middleware::APIKey = utils::GetEnvVar("INTERNAL_API_KEY", true);
  middleware::VerifyKey = utils::GetEnvVar("TOKEN_VERIFY_KEY", true);
}

}  // namespace

int main(int, char** argv) {
  utils::UseHugePages(argv);  // may execute the program again: before any thread or output
  // Every line must reach a reader at once, also through a pipe: the desktop application
  // waits for the "Port:" line.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;
  utils::TuneAllocator();

  models::types::InitGraphQLTypes();  // 1: record types; no configuration read yet
  utils::LoadDotEnv();                // 2: ".env" fills what the environment lacks

  models::InitDBWrapperType();  // 3: "DBWrapper"; the default driver and PostgreSQL settings
  models::LoadDatabaseSettings();
  openProjectRegistry();
  models::ReadWebClientURL();
  readPrivilegeEndpoint();                    // 4
  data_server::mutations::InitResultTypes();  // 5: result types of the batch mutations
  data_server::InitSchema();                  //    and the schema every connection shares
  controllers::Init();                        // 6: tickets, session manager
  readKeys();                                 // 7

  if (utils::IsLocal()) return controllers::RunLocal();  // 8
  return controllers::RunCloud();
}
