// A GraphQL document executed against a connection's schema with a small seeded project file
// open, so that resolvers see hostile arguments too. The project must stay sound: it must
// still open and pass SQLite's integrity check.
#include <boost/uuid/uuid.hpp>
#include <cstdlib>
#include <cstdlib>
#include <memory>
#include <string>

#include "data_server/graphql_server.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "fuzz/harness.hpp"
#include "fuzz/seed_project.hpp"
#include "graphql/graphql.hpp"
#include "models/db_wrapper.hpp"
#include "models/config.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"

namespace {

std::string project;
std::unique_ptr<data_server::GraphqlServer> server;
unsigned runs = 0;

void CheckProject() {
  std::string check = fuzz::IntegrityCheck(project);
  if (check != "ok") fuzz::Fail("the project file is damaged: " + check);
  models::DBWrapper again = models::NewDBWrapper("sqlite3");
  if (auto err = again.Open(project, ""); !err.ok()) fuzz::Fail("the project no longer opens: " + err.error().Message());
  (void)again.Close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  models::types::InitGraphQLTypes();
  models::InitDBWrapperType();
  setenv("LOCAL", "1", 1);  // local mode: project files, and the right "owner" on open
  // Small document bounds, so that inputs of the fuzzer's lengths reach them and the paths past
  // them (and large batches short of them) are explored.
  setenv("TOLVANE_MAX_LIST_ITEMS", "1000", 1);
  setenv("TOLVANE_MAX_DOCUMENT_NODES", "20000", 1);
  // Every list literal of input objects is read item by item, as only large ones are otherwise.
  graphql::SetLazyListItems(1);
  graphql::SetLazyListBytes(0);
  models::LoadDatabaseSettings();
  data_server::mutations::InitResultTypes();
  project = fuzz::ScratchDir() + "/project.tvn";
  fuzz::SeedProject(project);
  server = data_server::NewGraphqlServer(boost::uuids::uuid{}, nullptr, nullptr, /*local=*/true);
  std::string open = "mutation { dbOpen(name: \"" + project + "\", uuid: \"\") { status } }";
  std::string reply = server->ExecuteQuery(open).json;
  if (reply.find("\"open\"") == std::string::npos) fuzz::Fail("the seeded project does not open: " + reply);
  std::atexit([] {
    server->Close(nullptr);
    CheckProject();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::Text(data, size));
  // The project stays the seeded one: no other file is opened and it is not closed under us.
  for (const char* name : {"dbOpen", "dbClose"})
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) text[at + 2] = 'x';
  (void)server->ExecuteQuery(text);
  if (++runs % 512 == 0) {
    std::string check = fuzz::IntegrityCheck(project);
    if (check != "ok") fuzz::Fail("the project file is damaged: " + check);
  }
  return 0;
}
