// The service entry: every module takes its start-up step once, in order, then the mode's
// branch serves until the process is killed or serving fails.
#include <cstdio>
#include <iostream>

#include "controllers/controllers.hpp"
#include "controllers/local.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/config.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"
#include "utils/allocator.hpp"
#include "utils/env.hpp"

int main(int, char** argv) {
  utils::UseHugePages(argv);  // may execute the program again: before any thread or output
  // Every line must reach a reader at once, also through a pipe: the desktop application
  // waits for the "Port:" line.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;
  utils::TuneAllocator();

  models::types::InitGraphQLTypes();  // 1: record types; no configuration read yet
  utils::LoadDotEnv();                // 2: ".env" fills what the environment lacks

  if (!utils::IsLocal()) {
    std::puts("cloud mode is not built yet: start with LOCAL=1 for local mode");
    return 1;
  }

  models::InitDBWrapperType();               // 3: "DBWrapper"; the default driver
  models::LoadDatabaseSettings();
  data_server::mutations::InitResultTypes();  // 5: result types of the batch mutations
  controllers::Init();                        // 6: process-wide objects

  return controllers::RunLocal();  // 8
}
