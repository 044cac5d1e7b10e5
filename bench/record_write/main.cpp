// One live connection writing records of the identifier-keyed families, of chat and of
// preferences into a project file on disk, through the connection's GraphQL server (no socket):
// what a single create-or-update or remove costs, set against the rate at which the same disk
// takes bare single-insert commits. Every write is one commit of its own, so on an ordinary
// disk the commit (the file's sync) is most of the time.
//
// bench_record_write [--benchmark_...]; TOLVANE_BENCH_DIR names the directory of the files
// (default: the working directory, which should be on the disk to measure).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/uuid/random_generator.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "data_server/graphql_server.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/config.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"

namespace {

std::filesystem::path BenchFile(const std::string& name) {
  const char* dir = std::getenv("TOLVANE_BENCH_DIR");
  std::filesystem::path p = std::filesystem::path(dir && *dir ? dir : ".") / name;
  std::filesystem::remove(p);
  return p;
}

// A connection of local mode with the project file open.
std::unique_ptr<data_server::GraphqlServer> Open(const std::filesystem::path& file) {
  models::types::InitGraphQLTypes();
  models::InitDBWrapperType();
  data_server::mutations::InitResultTypes();
  models::defaultDBDriver = std::string(models::kDriverSQLite);
  auto server = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  server->ExecuteQuery("mutation { dbOpen(name: \"" + file.string() + "\", uuid: \"\") { status } }");
  return server;
}

// Runs `request` back to back on a connection of its own with a fresh project file `name`.
void Writes(benchmark::State& state, const std::string& name, const std::string& request) {
  auto file = BenchFile(name);
  auto server = Open(file);
  for (auto _ : state) {
    auto r = server->ExecuteQuery(request);
    if (r.HasErrors()) {
      state.SkipWithError(r.json.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  server->Close(nullptr);
  std::filesystem::remove(file);
}

// The disk's commit rate: one row per transaction straight through SQLite.
void BM_BareCommit(benchmark::State& state) {
  auto file = BenchFile("bench-bare-commit.db");
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t (id integer PRIMARY KEY, v text)", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES ('x')", -1, &st, nullptr);
  for (auto _ : state) {
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::filesystem::remove(file);
  state.SetItemsProcessed(state.iterations());
}

void BM_GroupCreate(benchmark::State& state) {
  Writes(state, "bench-group-create.tvn",
         R"(mutation { groupCreateOrUpdate(id: 0, description: "a group") { id description } })");
}

void BM_BrenkUpdate(benchmark::State& state) {
  Writes(state, "bench-brenk-update.tvn",
         R"(mutation { brenkCreateOrUpdate(id: 7, author: "ann", color: "#f00", description: "d", parentBrenkId: -1, )"
         R"(title: "t", x: 1, y: 2) { id author color description parentBrenkId title x y timestamp } })");
}

void BM_QuestionCreateAndRemove(benchmark::State& state) {
  Writes(state, "bench-question-remove.tvn",
         R"(mutation { a: questionCreateOrUpdate(id: 5, question: "q", questionOrder: 1) { id } )"
         R"(b: questionRemove(id: 5) { id question questionOrder } })");
}

void BM_ChatCreate(benchmark::State& state) {
  Writes(state, "bench-chat.tvn",
         R"(mutation { chatMessageCreateOrUpdate(id: 0, author: "ann", message: "hi") { id timestamp } })");
}

void BM_PreferenceUpdate(benchmark::State& state) {
  Writes(state, "bench-preference.tvn",
         R"(mutation { preferenceCreateOrUpdate(key: "theme", value: "dark") { key value } })");
}

BENCHMARK(BM_BareCommit)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GroupCreate)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BrenkUpdate)->UseRealTime()->MinTime(2);
BENCHMARK(BM_QuestionCreateAndRemove)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ChatCreate)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PreferenceUpdate)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
