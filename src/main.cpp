// The service entry: every module takes its start-up step once, in order, then the mode's
// branch serves until SIGTERM/SIGINT or a serving failure. Either way the branch returns only
// after its threads are gone, so nothing runs while static objects are destroyed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "controllers/cloud.hpp"
#include "controllers/controllers.hpp"
#include "controllers/local.hpp"
#include "controllers/stop_signals.hpp"
#include "data_server/env/privilege.hpp"
#include "data_server/graphql_server.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "middleware/guards.hpp"
#include "models/config.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/project.hpp"
#include "models/types/graphql_types.hpp"
#include "net/server.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"

namespace {

// Cloud mode: the internal key and the token verify key.
void readKeys() {
  if (utils::IsLocal()) return;
  middleware::APIKey = utils::GetEnvVar("INTERNAL_API_KEY", true);
  middleware::VerifyKey = utils::GetEnvVar("TOKEN_VERIFY_KEY", true);
  data_server::env::SetPrivilegeKey(middleware::APIKey);
}

// With TOLVANE_REPORT_EXIT set, the end of the process says on standard error how many
// threads it still has once serving is over (1 when only main is left), for the tests that
// check the ordered exit against the real binary.
void reportThreadsAtExit() {
  const char* wanted = std::getenv("TOLVANE_REPORT_EXIT");
  if (wanted == nullptr || *wanted == '\0') return;
  std::error_code ec;
  std::size_t threads = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++threads;
  }
  std::fprintf(stderr, "threads at exit: %zu\n", threads);
  std::fflush(stderr);
}

}  // namespace

int main() {
  // Before any thread exists, so that every thread inherits it.
  controllers::HoldStopSignals();
  // Every connection takes a descriptor: allow as many as the system lets this process have.
  net::RaiseDescriptorLimit();
  // Every line must reach a reader at once, also through a pipe: the desktop application
  // waits for the "Port:" line.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;

  models::types::InitGraphQLTypes();  // 1: record types; no configuration read yet
  utils::LoadDotEnv();                // 2: ".env" fills what the environment lacks
  // A LOCAL that reads as neither mode is cloud mode; whoever meant local mode learns why here
  // rather than from the first cloud variable that is missing.
  if (std::string note = utils::LocalValueNote(); !note.empty()) utils::Log(note);

  models::InitDBWrapperType();  // 3: "DBWrapper"; the default driver and PostgreSQL settings
  models::LoadDatabaseSettings();
  models::OpenProjectRegistry();
  models::ReadWebClientURL();
  data_server::env::InitPrivilegeLookup();    // 4
  data_server::mutations::InitResultTypes();  // 5: result types of the batch mutations
  data_server::InitSchema();                  //    and the schema every connection shares
  controllers::Init();                        // 6: tickets, session manager
  readKeys();                                 // 7

  int status = utils::IsLocal() ? controllers::RunLocal() : controllers::RunCloud();  // 8
  reportThreadsAtExit();
  if (int sig = controllers::StopSignalTaken()) controllers::EndBySignal(sig);
  return status;
}
