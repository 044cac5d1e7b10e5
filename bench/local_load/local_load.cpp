// bench_local_load [--seconds S] [--connections 1,16,256] [--binary PATH] [--short]
//                  [--scenarios NAME,NAME,...|all] [--dir DIR] [--idle N [--idle-large]] [--direct]
//                  [--files one|copies|both] [--without-added-indexes] [--fresh-batches]
//                  [--statements [--pragma SQL]]
//                  [--mix [--interval S] [--max-requests N] [--connections N]]
//
// Starts `tolvane` with LOCAL=1 and drives it over WebSockets. For each scenario and each
// connection count N it opens N WebSockets that each open a project file and send the
// scenario's request back to back for S seconds, each connection waiting for its reply before
// the next request. Prints requests per second, p50 and p99 latency, failed replies and the
// service's resident memory (VmRSS).
// --files: each scenario with more than one connection runs with all connections on one shared
// file ("one": writers meet at the file), with a copy of the project per connection ("copies":
// they do not), or both (the default), one row each.
// --without-added-indexes drops the indexes that the service adds at open from the generated
// project, for a service that does not add them (an older binary): its figures as they were.
// --fresh-batches: each batch request writes its 1,000 highlights at positions of its own (shifted
// by the request's number) instead of the same 1,000 every time, where each batch lands beside
// all the duplicates of the earlier ones and the window index's cost grows with the run's length.
//
// Scenarios (default: chatmax,groups, as this driver always ran):
//   chatmax, groups   small project (1,000 groups, 1,000 chat messages); 1, 16, 256 connections
//   reserve           a reservation (chatMessageMaxId(next: true)) on the small project; 1 and 16
//                     connections
//   window, coded, overlaps, quotes, metadata
//                     reads on the generated project (100,000 highlights, see Generate);
//                     1 and 16 connections
//   write, batch      one highlight, or 1,000 new highlights, per request, on a fresh copy of
//                     the generated project; 1 and 16 connections
//   commit            no service: a bare loop of single-insert SQLite transactions, each thread
//                     on its own copy, for the disk's commit rate beside 'write'
// --direct follows each service row with a "/direct" row: the same requests run in this process
// by connection GraphQL servers of its own, without the service, its sockets and its threads,
// to tell what a request costs itself from what the transport adds.
// --statements runs, before the scenarios, the source window's statement alone on the generated
// project, one handle per thread (with CPU per request and its plan), and the other reads of
// its family on one handle; --pragma SQL is run on those handles first.
// --connections replaces every scenario's counts. --idle N opens N connections that send
// nothing and prints the resident memory with them connected and with a project open on each
// (the small project; with --idle-large the generated one), with the anonymous part (RssAnon).
//
// --mix is the soak: --connections (default 64) WebSockets, spread over eight copies of the
// generated project, send a mix of reads and writes for --seconds (default 1800) or until
// --max-requests replies, whichever comes first. Written highlights and memos are removed again
// by the connection that wrote them, so that the projects keep their size and a growing memory
// is the service's own. Every --interval seconds (default 60) it prints the requests, errors,
// p50 and p99 of that interval and the service's resident memory; at the end the totals and the
// memory growth after the first five minutes.
//
// Project files go to --dir, by default the temporary directory unless that is a memory file
// system (tmpfs, ramfs), then /var/tmp: commits must reach an ordinary disk to be measured.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "generated_project.hpp"
#include "data_server/graphql_server.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/config.hpp"
#include "models/db_wrapper.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/queries/highlight_queries.hpp"
#include "models/types/graphql_types.hpp"
#include "models/snapshot.hpp"
#include "models/types/records.hpp"
#include "net/client/client.hpp"
#include "storage/connection.hpp"
#include "storage/mapper.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Drive;
using bench::Frame;
using bench::Good;
using bench::Quoted;
using bench::RunResult;
using bench::Step;
using bench::WhyBad;
using Service = bench::LocalService;

// --- options ---

struct Options {
  double seconds = 10;
  std::optional<std::vector<int>> connections;  // from the command line: for every scenario
  std::string binary = TOLVANE_DEFAULT_BINARY;
  std::vector<std::string> scenarios{"chatmax", "groups"};
  std::string dir;
  int idle = 0;
  bool idle_large = false;
  std::string files = "both";
  bool without_added_indexes = false;
  bool fresh_batches = false;
  bool direct = false;  // each service row is followed by the same requests run in this process
  bool statements = false;
  std::string pragma;  // tried on the handles of --statements (nothing is written to the file)
  bool mix = false;
  double interval = 60;
  long long max_requests = 100'000'000;
  bool seconds_given = false;
};

const char* kUsage =
    "usage: %s [--seconds S] [--connections 1,16,256] [--binary PATH] [--short]\n"
    "          [--scenarios chatmax,groups,window,coded,overlaps,quotes,metadata,write,batch,commit|all]\n"
    "          [--dir DIR] [--idle N [--idle-large]] [--direct]\n"
    "          [--files one|copies|both] [--without-added-indexes] [--fresh-batches]\n"
    "          [--statements [--pragma SQL]]\n"
    "          [--mix [--interval S] [--max-requests N] [--connections N]]\n";

Options ParseOptions(int argc, char** argv) {
  Options o;
  o.binary = bench::BinaryPath(TOLVANE_DEFAULT_BINARY);
  for (bench::Args a(argc, argv); a.Next();) {
    if (a.Is("--seconds")) {
      o.seconds = std::stod(a.Value());
      o.seconds_given = true;
    } else if (a.Is("--mix")) {
      o.mix = true;
    } else if (a.Is("--interval")) {
      o.interval = std::stod(a.Value());
    } else if (a.Is("--max-requests")) {
      o.max_requests = std::stoll(a.Value());
    } else if (a.Is("--binary")) {
      o.binary = a.Value();
    } else if (a.Is("--connections")) {
      o.connections = bench::IntList(a.Value());
    } else if (a.Is("--short")) {
      o.seconds = 0.5;
      o.connections = std::vector<int>{1, 4};
    } else if (a.Is("--scenarios")) {
      o.scenarios = bench::SplitCommas(a.Value());
    } else if (a.Is("--dir")) {
      o.dir = a.Value();
    } else if (a.Is("--idle")) {
      o.idle = std::stoi(a.Value());
    } else if (a.Is("--idle-large")) {
      o.idle_large = true;
    } else if (a.Is("--files")) {
      o.files = a.Value();
      if (o.files != "one" && o.files != "copies" && o.files != "both") {
        std::fprintf(stderr, kUsage, argv[0]);
        std::exit(2);
      }
    } else if (a.Is("--without-added-indexes")) {
      o.without_added_indexes = true;
    } else if (a.Is("--fresh-batches")) {
      o.fresh_batches = true;
    } else if (a.Is("--direct")) {
      o.direct = true;
    } else if (a.Is("--statements")) {
      o.statements = true;
    } else if (a.Is("--pragma")) {
      o.pragma = a.Value();
    } else {
      std::fprintf(stderr, kUsage, argv[0]);
      std::exit(2);
    }
  }
  return o;
}

// The file system type of a directory, and whether it lives in memory.
std::pair<std::string, bool> FileSystemOf(const std::string& dir) {
  struct statfs st {};
  if (statfs(dir.c_str(), &st) != 0) return {"unknown", false};
  constexpr unsigned long kTmpfs = 0x01021994, kRamfs = 0x858458f6;
  unsigned long type = static_cast<unsigned long>(st.f_type);
  if (type == kTmpfs) return {"tmpfs", true};
  if (type == kRamfs) return {"ramfs", true};
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", type);
  return {buf, false};
}

std::string WorkDir(const Options& o) {
  fs::path base = o.dir;
  if (base.empty()) {
    base = fs::temp_directory_path();
    if (FileSystemOf(base.string()).second) base = "/var/tmp";
  }
  fs::path dir = base / ("tolvane-load-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir.string();
}

// --- projects ---

void OpenOrDie(models::DBWrapper& db, const std::string& path) {
  if (auto err = db.Open(path, ""); !err.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), err.error().Message().c_str());
    std::exit(1);
  }
}

void SeedSmall(const std::string& path) {
  using namespace models::types;
  models::DBWrapper db = models::NewDBWrapper("sqlite3");
  OpenOrDie(db, path);
  std::vector<Group> groups;
  std::vector<ChatMessage> chat;
  for (int i = 1; i <= 1000; ++i) {
    groups.push_back({i, "group number " + std::to_string(i)});
    ChatMessage m;
    m.ID = i;
    m.Author = "author" + std::to_string(i % 7);
    m.Message = "message text " + std::to_string(i);
    m.Timestamp.unix_seconds = 1700000000 + i;
    chat.push_back(m);
  }
  if (!storage::InsertMany(*db.DB(), groups).ok() || !storage::InsertMany(*db.DB(), chat).ok()) {
    std::fprintf(stderr, "seed: insert failed\n");
    std::exit(1);
  }
  (void)db.Close();
}

// The generated project, the same on every run.
constexpr int kHighlights = 100000;
constexpr int kSources = 500;
constexpr int kSourceLength = 20000;
constexpr int kQuestions = 5;
constexpr int kBrenks = 1000;  // 50 roots, 200 children, 750 grandchildren
constexpr int kRootBrenks = 50;
constexpr int kChildBrenks = 200;
constexpr int kMemos = 10000;
constexpr int kKeys = 20;
constexpr int kValuesPerKey = 10;
constexpr int kAssignments = 5000;

// xorshift64: the same numbers on every machine, unlike the standard distributions.
class Numbers {
 public:
  // In [lo, hi].
  std::int64_t Between(std::int64_t lo, std::int64_t hi) {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return lo + static_cast<std::int64_t>(x_ % static_cast<std::uint64_t>(hi - lo + 1));
  }

 private:
  std::uint64_t x_ = 0x9E3779B97F4A7C15ull;
};

// The generated time stamps, in whole seconds.
json::Time At(std::int64_t i) {
  json::Time t = bench::GeneratedTime(i);
  t.nanos = 0;
  return t;
}

models::TolvaneProject Generate() {
  using namespace models::types;
  Numbers rnd;
  models::TolvaneProject p;
  auto& brenks = p.Brenks.emplace();
  for (int i = 1; i <= kBrenks; ++i) {
    char color[8];
    std::snprintf(color, sizeof color, "#%06x", static_cast<unsigned>(rnd.Between(0, 0xffffff)));
    std::int64_t parent = -1;
    if (i > kRootBrenks + kChildBrenks) {
      parent = kRootBrenks + 1 + (i - kRootBrenks - kChildBrenks - 1) % kChildBrenks;
    } else if (i > kRootBrenks) {
      parent = 1 + (i - kRootBrenks - 1) % kRootBrenks;
    }
    brenks.push_back(bench::GeneratedBrenk(i, color, std::nullopt, parent, At(i)));
  }
  auto& sources = p.Sources.emplace();
  for (int i = 1; i <= kSources; ++i) {
    sources.push_back({i, bench::GeneratedAuthor(i), "doc", "Interview " + std::to_string(i), At(i)});
  }
  auto& questions = p.Questions.emplace();
  for (int i = 1; i <= kQuestions; ++i) {
    questions.push_back({i, "Research question " + std::to_string(i) + "?", i});
  }
  auto& highlights = p.Highlights.emplace();
  highlights.reserve(kHighlights);
  for (int i = 1; i <= kHighlights; ++i) {
    std::int64_t length = rnd.Between(10, 300);
    highlights.push_back({i, bench::GeneratedAuthor(i), rnd.Between(1, kQuestions),
                          rnd.Between(1, kBrenks), rnd.Between(1, kSources),
                          rnd.Between(0, kSourceLength - length), length, At(i), ""});
  }
  auto& memos = p.Memos.emplace();
  for (int i = 1; i <= kMemos; ++i) {
    std::int64_t length = rnd.Between(10, 300);
    memos.push_back({i, bench::GeneratedAuthor(i), "A memo about this passage, number " + std::to_string(i),
                     rnd.Between(1, kQuestions), rnd.Between(1, kSources), rnd.Between(0, kSourceLength - length),
                     length, At(i)});
  }
  bench::AddMetadataKeys(p, kKeys, kValuesPerKey);
  // Ten keys per source, each with one of its values.
  auto& assignments = p.SourceMetadatas.emplace();
  for (int i = 0; i < kAssignments; ++i) {
    int source = i % kSources + 1;
    int key = (source + i / kSources * 2) % kKeys + 1;
    std::int64_t value = (key - 1) * kValuesPerKey + rnd.Between(1, kValuesPerKey);
    assignments.push_back({i + 1, "author-1", key, source, value, At(i)});
  }
  bench::AddGroups(p, kBrenks);
  return p;
}

// The indexes that the service adds to a project at open, as the open made them here.
std::vector<std::string> AddedIndexes(storage::Executor& db) {
  std::vector<std::string> names;
  auto rows = db.Query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'tolvane%'");
  for (std::size_t r = 0; rows && r < rows->Size(); ++r) names.push_back(rows->At(r, 0).AsText().value_or(""));
  return names;
}

void SeedLarge(const std::string& path, bool without_added_indexes) {
  models::DBWrapper db = models::NewDBWrapper("sqlite3");
  OpenOrDie(db, path);
  if (auto err = Generate().Persist(*db.DB()); !err.ok()) {
    std::fprintf(stderr, "seed: %s\n", err.error().Message().c_str());
    std::exit(1);
  }
  if (without_added_indexes) {
    for (const std::string& name : AddedIndexes(*db.DB())) (void)db.DB()->Exec("DROP INDEX " + name);
    (void)db.DB()->Exec("VACUUM");
  }
  (void)db.Close();
}

// What the added indexes cost on the generated project: the time to make them at an open of a
// project that lacks them, and the bytes they add to the file.
void IndexCost(const std::string& large, const std::string& dir) {
  const std::string plain = dir + "/plain.tvn";
  fs::copy_file(large, plain, fs::copy_options::overwrite_existing);
  std::vector<std::string> names;
  {
    auto conn = storage::OpenSQLite(plain);
    if (!conn) return;
    names = AddedIndexes(**conn);
    for (const std::string& name : names) (void)(*conn)->Exec("DROP INDEX " + name);
    (void)(*conn)->Exec("VACUUM");
  }
  const auto without = fs::file_size(plain);
  ::sync();
  models::DBWrapper db = models::NewDBWrapper("sqlite3");
  auto t0 = Clock::now();
  OpenOrDie(db, plain);
  const double with_indexes = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  (void)db.Close();
  t0 = Clock::now();
  OpenOrDie(db, plain);
  const double again = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  (void)db.Close();
  {
    auto conn = storage::OpenSQLite(plain);
    if (conn) (void)(*conn)->Exec("VACUUM");
  }
  const auto with = fs::file_size(plain);
  std::printf("added indexes (%zu): open that makes them %.1f ms, open that finds them %.1f ms; file %.2f MB -> "
              "%.2f MB (+%.2f MB, vacuumed)\n",
              names.size(), with_indexes, again, static_cast<double>(without) / 1048576.0,
              static_cast<double>(with) / 1048576.0, static_cast<double>(with - without) / 1048576.0);
  fs::remove(plain);
  std::fflush(stdout);
}

net::ClientOptions Client() {
  net::ClientOptions c;
  c.timeout = std::chrono::seconds(120);  // a slow field must be measured, not cut off
  return c;
}

// --- runs ---

// Opens one connection per project path (the same path may repeat) and opens the project on it.
std::vector<std::unique_ptr<net::WsClient>> Connect(const Service& svc, const std::vector<std::string>& projects,
                                                    std::size_t& failures) {
  std::vector<std::unique_ptr<net::WsClient>> clients;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    auto c = std::make_unique<net::WsClient>(Client());
    if (auto connected = c->Connect("127.0.0.1", svc.Port(), "/"); !connected.ok()) {
      std::fprintf(stderr, "connect %zu: %s\n", i, connected.error().what());
      ++failures;
      continue;
    }
    std::string open = Frame("open", "mutation { dbOpen(name: " + Quoted(projects[i]) + ", uuid: \"\") { status } }");
    std::string reply;
    if (!c->WriteText(open).ok() || !c->Read(reply).ok() || !Good(reply, "open")) {
      std::fprintf(stderr, "open %zu failed: %s\n", i, reply.c_str());
      ++failures;
      continue;
    }
    clients.push_back(std::move(c));
  }
  return clients;
}

// `next`, when given, makes each request after the first afresh.
RunResult Run(const Service& svc, const std::vector<std::string>& projects, const std::string& request,
              double seconds, const std::function<std::string()>& next = {}) {
  RunResult total;
  std::vector<std::unique_ptr<net::WsClient>> clients = Connect(svc, projects, total.failures);
  std::string frame = Frame("r", request);

  // One request first, outside the measure: a field the service does not serve (yet) is named
  // as such instead of being counted as thousands of failures.
  if (!clients.empty()) {
    std::string reply;
    if (auto written = clients[0]->WriteText(frame); !written.ok()) {
      total.not_served = "write: " + written.error().Message();
    } else if (auto read = clients[0]->Read(reply); !read.ok()) {
      total.not_served = "read: " + read.error().Message();
    } else if (!Good(reply, "r")) {
      total.not_served = WhyBad(reply);
    }
    if (!total.not_served.empty()) {
      for (auto& c : clients) (void)c->Close(1000, "");
      return total;
    }
  }

  const std::size_t failed_connections = total.failures;
  std::vector<std::string> replies(clients.size());
  total = Drive(static_cast<int>(clients.size()), seconds, [&](int i) {
    net::WsClient& c = *clients[static_cast<std::size_t>(i)];
    std::string& reply = replies[static_cast<std::size_t>(i)];
    if (!c.WriteText(next ? Frame("r", next()) : frame).ok() || !c.Read(reply).ok()) return Step::kStop;
    return Good(reply, "r") ? Step::kOk : Step::kFailed;
  });
  total.failures += failed_connections;
  for (auto& c : clients) (void)c->Close(1000, "");
  return total;
}

// The same request run by connection servers of this process, server i with projects[i] open:
// what the request costs itself, without the service's sockets and threads.
RunResult RunDirect(const std::vector<std::string>& projects, const std::string& request, double seconds) {
  std::vector<std::unique_ptr<data_server::GraphqlServer>> servers;
  for (const std::string& p : projects) {
    servers.push_back(data_server::NewGraphqlServer(boost::uuids::uuid{}, nullptr, nullptr, true));
    auto r = servers.back()->ExecuteQuery("mutation { dbOpen(name: " + Quoted(p) + ", uuid: \"\") { status } }");
    if (r.HasErrors()) {
      std::fprintf(stderr, "open %s: %s\n", p.c_str(), r.json.c_str());
      std::exit(1);
    }
  }
  RunResult total = Drive(static_cast<int>(servers.size()), seconds, [&](int i) {
    return servers[static_cast<std::size_t>(i)]->ExecuteQuery(request).HasErrors() ? Step::kFailed : Step::kOk;
  });
  for (auto& s : servers) s->Close(nullptr);
  return total;
}

// The disk's commit rate as SQLite gives it: single-row inserts into tbl_highlight, each its
// own transaction, with the settings the service's connections have (the defaults and a busy
// timeout). One thread per file.
RunResult BareCommits(const std::vector<std::string>& files, double seconds) {
  struct Handle {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    bool ok = false;
  };
  std::vector<Handle> handles(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    Handle& h = handles[i];
    h.ok = sqlite3_open(files[i].c_str(), &h.db) == SQLITE_OK;
    if (h.ok) sqlite3_busy_timeout(h.db, 5000);
    h.ok = h.ok && sqlite3_prepare_v2(h.db,
                                      "INSERT INTO tbl_highlight (author, \"questionId\", \"brenkId\", \"sourceId\", "
                                      "start, length, timestamp) VALUES ('bench', 1, 7, 3, 100, 50, "
                                      "'2024-01-01 10:00:00+01:00')",
                                      -1, &h.st, nullptr) == SQLITE_OK;
  }
  RunResult total = Drive(static_cast<int>(files.size()), seconds, [&](int i) {
    Handle& h = handles[static_cast<std::size_t>(i)];
    if (!h.ok) return Step::kStop;
    bool ok = sqlite3_step(h.st) == SQLITE_DONE;
    sqlite3_reset(h.st);
    return ok ? Step::kOk : Step::kFailed;
  });
  for (Handle& h : handles) {
    sqlite3_finalize(h.st);
    sqlite3_close(h.db);
  }
  return total;
}

// --- scenarios ---

enum class Project { kSmall, kLarge, kLargeWrites, kNoService };

struct Scenario {
  const char* name;
  Project project;
  std::vector<int> connections;
  std::string request;
};

constexpr const char* kHighlightFields = "id author questionId brenkId sourceId start length timestamp color";

// `shift` 0: the positions every batch of the driver always wrote.
std::string BatchRequest(int items, long long shift = 0) {
  std::string list;
  for (int i = 0; i < items; ++i) {
    if (i) list += ", ";
    list += "{id: 0, author: \"bench\", questionId: " + std::to_string(i % kQuestions + 1) +
            ", brenkId: " + std::to_string(i % kBrenks + 1) + ", sourceId: " + std::to_string(i % 7 + 1) +
            ", start: " + std::to_string((i * 37 + shift * 389) % 19000) + ", length: " + std::to_string(10 + i % 290) + "}";
  }
  return "mutation { highlightBatchCreateOrUpdate(highlights: [" + list + "]) { sourceIds questionIds highlights { " +
         kHighlightFields + " } } }";
}

std::vector<Scenario> Scenarios() {
  std::string brenks;
  for (int i = 0; i < 20; ++i) brenks += (i ? ", " : "") + std::to_string(1 + i * 50);
  return {
      {"chatmax", Project::kSmall, {1, 16, 256}, "{ chatMessageMaxId(next: false) }"},
      {"reserve", Project::kSmall, {1, 16}, "{ chatMessageMaxId(next: true) }"},
      {"groups", Project::kSmall, {1, 16, 256}, "{ groupQueryList { id description } }"},
      {"window", Project::kLarge, {1, 16},
       std::string("{ highlightQueryListWithOffset(questionId: 1, sourceId: 1, sourceOffset: 0, sourceLength: 5000) { ") +
           kHighlightFields + " } }"},
      {"coded", Project::kLarge, {1, 16}, "{ sourceCodedLengthById(id: 1) { id coded_length } }"},
      {"overlaps", Project::kLarge, {1, 16}, "{ brenkIdsForBrenksWithOverlap }"},
      {"quotes", Project::kLarge, {1, 16}, "{ quoteCountsInBrenksQueryList { key value subvalue } }"},
      {"metadata", Project::kLarge, {1, 16},
       "{ sourceMetadataOverviewForKeyAndBrenksId(keyId: 1, brenkIds: [" + brenks +
           "]) { value valueOccurrences sourcesOccurrences } }"},
      {"write", Project::kLargeWrites, {1, 16},
       std::string("mutation { highlightCreateOrUpdate(id: 0, author: \"bench\", questionId: 1, brenkId: 7, "
                   "sourceId: 3, start: 100, length: 50) { ") +
           kHighlightFields + " } }"},
      {"batch", Project::kLargeWrites, {1, 16}, BatchRequest(1000)},
      {"commit", Project::kNoService, {1, 16}, ""},
  };
}

// The window read and its family below GraphQL and the service: what the statements cost.
void Statements(const std::string& project, const std::vector<int>& counts, double seconds, const std::string& pragma) {
  namespace q = models::queries;
  const q::SourceWindow window{1, 1, 0, 5000};
  auto open = [&] {
    auto conn = storage::OpenSQLite(project);
    if (!conn) {
      std::fprintf(stderr, "open %s failed\n", project.c_str());
      std::exit(1);
    }
    if (!pragma.empty()) (void)(*conn)->Exec(pragma);
    return *conn;
  };
  {
    auto conn = open();
    std::printf("window rows: %zu\n", q::HighlightListWithOffset(*conn, true, window).size());
    // The values do not matter to the plan; the statement has one "?" for each.
    const std::string sql = "EXPLAIN QUERY PLAN " + std::string(q::WindowStatement(false, true));
    storage::Values args(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')), storage::Value(1));
    auto plan = conn->Query(sql, args);
    if (plan) {
      for (std::size_t r = 0; r < plan->Size(); ++r) std::printf("plan: %s\n", plan->At(r, 3).AsText().value_or("").c_str());
    } else {
      std::printf("plan: %s\n", plan.error().Message().c_str());
    }
  }
  for (int n : counts) {
    // Opened one after another: project opens write (repairs, views) and would meet each other.
    std::vector<std::shared_ptr<storage::Connection>> conns;
    for (int i = 0; i < n; ++i) conns.push_back(open());
    RunResult r = Drive(n, seconds, [&](int i) {
      return q::HighlightListWithOffset(*conns[static_cast<std::size_t>(i)], true, window).empty() ? Step::kFailed
                                                                                                    : Step::kOk;
    });
    double rps = r.seconds > 0 ? static_cast<double>(r.requests) / r.seconds : 0;
    std::printf("window statement %3d connections: %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  cpu %5.2f ms/req  failed %zu\n",
                n, rps, bench::Percentile(r.latencies_ms, 0.50), bench::Percentile(r.latencies_ms, 0.99),
                r.requests ? r.cpu_ms / static_cast<double>(r.requests) : 0.0, r.failures);
  }
  auto conn = open();
  storage::Executor& db = *conn;
  std::vector<std::int64_t> brenks;
  for (std::int64_t b = 1; b <= 20; ++b) brenks.push_back(b * 37);
  struct Read {
    const char* name;
    std::function<std::size_t()> run;
  };
  const Read reads[] = {
      {"memo window", [&] { return q::MemoListWithOffset(db, true, window).size(); }},
      {"by source, question and 20 brenks", [&] { return q::HighlightListBySourceQuestionAndBrenks(db, 1, 1, brenks).size(); }},
      {"overlap count of two brenks", [&] { return static_cast<std::size_t>(q::HighlightOverlapCount(db, 37, 74)); }},
      {"max highlights count", [&] { return static_cast<std::size_t>(q::MaxHighlightsCount(db)); }},
      {"overview per source for a brenk", [&] { return q::HighlightsOverviewPerSourceForBrenk(db, 37).size(); }},
  };
  for (const Read& r : reads) {
    std::size_t n = r.run();  // warm
    int runs = 0;
    double cpu0 = bench::ThreadCPUms();
    auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::duration<double>(std::min(seconds, 1.0)) || runs < 3) {
      (void)r.run();
      ++runs;
    }
    double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / runs;
    std::printf("%-34s %8.2f ms  cpu %7.2f ms  (%zu)\n", r.name, wall, (bench::ThreadCPUms() - cpu0) / runs, n);
  }
  std::fflush(stdout);
}

void Idle(const Service& svc, const std::string& project, int n) {
  std::printf("idle: RSS with no connection %s, RssAnon %ld kB\n", svc.RSS().c_str(), bench::StatusKB(svc.Pid(), "RssAnon:"));
  long before = svc.RSSKB();
  long before_anon = bench::StatusKB(svc.Pid(), "RssAnon:");
  std::vector<std::unique_ptr<net::WsClient>> clients;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<net::WsClient>(Client());
    if (auto connected = c->Connect("127.0.0.1", svc.Port(), "/"); !connected.ok()) {
      std::fprintf(stderr, "idle connect %d: %s\n", i, connected.error().what());
      break;
    }
    clients.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long connected = svc.RSSKB();
  std::printf("idle: %zu connections, RSS %s (%.1f KB per connection), %ld threads\n", clients.size(),
              svc.RSS().c_str(),
              clients.empty() ? 0.0 : static_cast<double>(connected - before) / static_cast<double>(clients.size()),
              bench::StatusKB(svc.Pid(), "Threads:"));
  std::size_t opened = 0;
  std::string open = Frame("open", "mutation { dbOpen(name: " + Quoted(project) + ", uuid: \"\") { status } }");
  for (auto& c : clients) {
    std::string reply;
    if (c->WriteText(open).ok() && c->Read(reply).ok() && Good(reply, "open")) ++opened;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long anon = bench::StatusKB(svc.Pid(), "RssAnon:");
  std::printf("idle: %zu connections with %s open, RSS %s (%.1f KB per connection), RssAnon %ld kB (%.1f KB per "
              "connection)\n",
              opened, project.c_str(), svc.RSS().c_str(),
              opened == 0 ? 0.0 : static_cast<double>(svc.RSSKB() - before) / static_cast<double>(opened), anon,
              opened == 0 ? 0.0 : static_cast<double>(anon - before_anon) / static_cast<double>(opened));
  for (auto& c : clients) (void)c->Close(1000, "");
  std::fflush(stdout);
}

// --- soak ---

// One kind of request of the mix and how often it comes, out of the sum of all weights.
struct MixKind {
  const char* name;
  int weight;
};

enum MixIndex { kMixWindow, kMixById, kMixCoded, kMixQuotes, kMixMetadata, kMixOverlapCount, kMixChatMax, kMixSources, kMixQuestions,
                kMixHighlightWrite, kMixHighlightRemove, kMixMemoWrite, kMixMemoRemove, kMixKinds };

// Mostly the reads a coding screen makes while a researcher works, and the writes of coding:
// roughly one write for every four reads.
constexpr MixKind kMix[kMixKinds] = {
    {"window", 30},  {"by id", 10},    {"coded", 8},      {"quotes", 3},         {"metadata", 3},
    {"overlap", 4},  {"chat max", 5},  {"sources", 5},    {"questions", 5},      {"highlight+", 12},
    {"highlight-", 0}, {"memo+", 4},   {"memo-", 0},
};

// The "id" of the object a reply gives for the field, 0 when there is none. The object's keys
// come in byte order and none before "id" holds an object, so the first "id" after the field
// is its own.
std::int64_t ReplyID(const std::string& reply, const std::string& field) {
  std::size_t at = reply.find("\"" + field + "\":{");
  if (at == std::string::npos) return 0;
  const std::string key = "\"id\":";
  at = reply.find(key, at);
  if (at == std::string::npos) return 0;
  return std::strtoll(reply.c_str() + at + key.size(), nullptr, 10);
}

struct MixWindow {
  std::vector<double> latencies_ms;
  std::size_t requests = 0;
  std::size_t errors = 0;
};

int Mix(const Options& opt, const std::string& dir, const std::string& large) {
  const int connections = opt.connections && !opt.connections->empty() ? opt.connections->front() : 64;
  const double seconds = opt.seconds_given ? opt.seconds : 1800;
  constexpr int kCopies = 8;
  std::vector<std::string> copies;
  for (int i = 0; i < kCopies; ++i) {
    copies.push_back(dir + "/mix-" + std::to_string(i) + ".tvn");
    fs::copy_file(large, copies.back(), fs::copy_options::overwrite_existing);
  }
  ::sync();

  Service svc(opt.binary, dir);
  std::vector<std::string> projects;
  for (int i = 0; i < connections; ++i) projects.push_back(copies[static_cast<std::size_t>(i % kCopies)]);
  std::size_t connect_failures = 0;
  std::vector<std::unique_ptr<net::WsClient>> clients = Connect(svc, projects, connect_failures);
  std::printf("mix: %d connections over %d project copies, %.0f s or %lld requests, RSS at start %s\n",
              connections, kCopies, seconds, opt.max_requests, svc.RSS().c_str());
  std::printf("%8s %10s %8s %9s %9s %12s\n", "interval", "requests", "errors", "p50 ms", "p99 ms", "VmRSS kB");
  std::fflush(stdout);

  std::mutex mu;
  MixWindow window;
  std::array<std::size_t, kMixKinds> per_kind{};
  std::array<std::size_t, kMixKinds> errors_per_kind{};
  std::atomic<long long> sent{0};
  std::atomic<bool> stop{false};
  std::string first_error;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  std::vector<std::thread> workers;
  for (std::size_t c = 0; c < clients.size(); ++c) {
    workers.emplace_back([&, c] {
      net::WsClient& ws = *clients[c];
      Numbers rnd;
      for (std::size_t skip = 0; skip < c * 7; ++skip) (void)rnd.Between(0, 1);  // each its own sequence
      std::vector<std::int64_t> my_highlights, my_memos;
      int total_weight = 0;
      for (const MixKind& k : kMix) total_weight += k.weight;
      std::string reply;
      while (!stop.load(std::memory_order_relaxed) && Clock::now() < deadline) {
        if (sent.fetch_add(1) >= opt.max_requests) break;
        int kind = kMixHighlightWrite;
        // Each connection keeps at most a few of its own writes: the oldest goes first.
        if (my_highlights.size() >= 4) {
          kind = kMixHighlightRemove;
        } else if (my_memos.size() >= 2) {
          kind = kMixMemoRemove;
        } else {
          int pick = static_cast<int>(rnd.Between(0, total_weight - 1));
          for (int k = 0; k < kMixKinds; ++k) {
            if (pick < kMix[k].weight) { kind = k; break; }
            pick -= kMix[k].weight;
          }
        }
        const std::int64_t source = rnd.Between(1, kSources);
        const std::int64_t question = rnd.Between(1, kQuestions);
        const std::int64_t offset = rnd.Between(0, kSourceLength - 5000);
        std::string request;
        std::string field;
        switch (kind) {
          case kMixWindow:
            request = "{ highlightQueryListWithOffset(questionId: " + std::to_string(question) +
                      ", sourceId: " + std::to_string(source) + ", sourceOffset: " + std::to_string(offset) +
                      ", sourceLength: 5000) { " + kHighlightFields + " } }";
            break;
          case kMixById:
            request = "{ highlightQueryById(id: " + std::to_string(rnd.Between(1, kHighlights)) + ") { " +
                      kHighlightFields + " } }";
            break;
          case kMixCoded:
            request = "{ sourceCodedLengthById(id: " + std::to_string(source) + ") { id coded_length } }";
            break;
          case kMixQuotes:
            request = "{ quoteCountsInBrenksQueryList { key value subvalue } }";
            break;
          case kMixMetadata:
            request = "{ sourceMetadataOverviewForKeyAndBrenksId(keyId: " + std::to_string(rnd.Between(1, kKeys)) +
                      ", brenkIds: [" + std::to_string(rnd.Between(1, kBrenks)) + ", " +
                      std::to_string(rnd.Between(1, kBrenks)) + "]) { value valueOccurrences sourcesOccurrences } }";
            break;
          case kMixOverlapCount:
            request = "{ highlightOverlapCount(brenkId1: " + std::to_string(rnd.Between(1, kBrenks)) +
                      ", brenkId2: " + std::to_string(rnd.Between(1, kBrenks)) + ") }";
            break;
          case kMixChatMax:
            request = "{ chatMessageMaxId(next: false) }";
            break;
          case kMixSources:
            request = "{ sourceQueryList { id author icon title timestamp } }";
            break;
          case kMixQuestions:
            request = "{ questionAnswerWithQuestionQueryList { id } }";
            break;
          case kMixHighlightWrite:
            field = "highlightCreateOrUpdate";
            request = "mutation { highlightCreateOrUpdate(id: 0, author: \"soak\", questionId: " +
                      std::to_string(question) + ", brenkId: " + std::to_string(rnd.Between(1, kBrenks)) +
                      ", sourceId: " + std::to_string(source) + ", start: " + std::to_string(offset) +
                      ", length: " + std::to_string(rnd.Between(10, 300)) + ") { " + kHighlightFields + " } }";
            break;
          case kMixHighlightRemove:
            request = "mutation { highlightRemove(id: " + std::to_string(my_highlights.front()) + ") { id } }";
            my_highlights.erase(my_highlights.begin());
            break;
          case kMixMemoWrite:
            field = "memoCreateOrUpdate";
            request = "mutation { memoCreateOrUpdate(id: 0, author: \"soak\", content: \"a note written by the soak\", "
                      "questionId: " + std::to_string(question) + ", sourceId: " + std::to_string(source) +
                      ", start: " + std::to_string(offset) + ", length: 40) { id } }";
            break;
          case kMixMemoRemove:
            request = "mutation { memoRemove(id: " + std::to_string(my_memos.front()) + ") { id } }";
            my_memos.erase(my_memos.begin());
            break;
          default:
            break;
        }
        auto t0 = Clock::now();
        utils::Result<void> exchanged = ws.WriteText(Frame("m", request));
        if (exchanged.ok()) exchanged = ws.Read(reply);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        bool ok = exchanged.ok() && Good(reply, "m");
        if (ok && !field.empty()) {
          std::int64_t id = ReplyID(reply, field);
          if (id <= 0) ok = false;
          (kind == kMixHighlightWrite ? my_highlights : my_memos).push_back(id);
          if (id <= 0) (kind == kMixHighlightWrite ? my_highlights : my_memos).pop_back();
        }
        {
          std::lock_guard lock(mu);
          window.latencies_ms.push_back(ms);
          ++window.requests;
          ++per_kind[static_cast<std::size_t>(kind)];
          if (!ok) {
            ++window.errors;
            ++errors_per_kind[static_cast<std::size_t>(kind)];
            if (first_error.empty()) {
              first_error = std::string(kMix[kind].name) + ": " + (exchanged.ok() ? WhyBad(reply) : exchanged.error().Message());
            }
          }
        }
        if (!exchanged.ok()) break;  // the connection is gone: counted, and this connection stops
      }
    });
  }

  // The reporter: one line per interval, until every worker is done.
  std::size_t total_requests = 0, total_errors = 0;
  std::vector<long> rss_per_interval;
  std::vector<double> all_p99;
  std::atomic<int> running{static_cast<int>(workers.size())};
  std::thread reporter([&] {
    int n = 0;
    auto next = start;
    for (;;) {
      next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.interval));
      bool last = false;
      while (Clock::now() < next) {
        if (running.load() == 0) { last = true; break; }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      MixWindow w;
      {
        std::lock_guard lock(mu);
        std::swap(w, window);
      }
      long rss = svc.RSSKB();
      ++n;
      total_requests += w.requests;
      total_errors += w.errors;
      rss_per_interval.push_back(rss);
      double p99 = bench::Percentile(w.latencies_ms, 0.99);
      all_p99.push_back(p99);
      std::printf("%8d %10zu %8zu %9.3f %9.3f %12ld\n", n, w.requests, w.errors,
                  bench::Percentile(w.latencies_ms, 0.50), p99, rss);
      std::fflush(stdout);
      if (last) break;
    }
  });
  for (auto& t : workers) t.join();
  running.store(0);
  reporter.join();
  for (auto& c : clients) (void)c->Close(1000, "");

  std::printf("mix: %zu requests, %zu errors (%zu connections failed to open)\n", total_requests,
              total_errors + connect_failures, connect_failures);
  for (int k = 0; k < kMixKinds; ++k) {
    std::printf("  %-12s %10zu requests %6zu errors\n", kMix[k].name, per_kind[static_cast<std::size_t>(k)],
                errors_per_kind[static_cast<std::size_t>(k)]);
  }
  if (!first_error.empty()) std::printf("first error: %s\n", first_error.c_str());
  // Memory from the end of the fifth interval of a minute (the caches are warm by then) to the end.
  std::size_t base = static_cast<std::size_t>(std::max(1.0, 300.0 / opt.interval)) - 1;
  if (rss_per_interval.size() > base + 1 && rss_per_interval[base] > 0) {
    double growth = 100.0 * static_cast<double>(rss_per_interval.back() - rss_per_interval[base]) /
                    static_cast<double>(rss_per_interval[base]);
    std::printf("memory: %ld kB after interval %zu, %ld kB at the end: %+.1f %%\n", rss_per_interval[base], base + 1,
                rss_per_interval.back(), growth);
  } else {
    std::printf("memory: run too short to compare with the fifth minute\n");
  }
  std::fflush(stdout);
  for (const std::string& p : copies) fs::remove(p);
  return total_errors + connect_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseOptions(argc, argv);
  if (opt.direct) {
    models::types::InitGraphQLTypes();
    models::InitDBWrapperType();
    data_server::mutations::InitResultTypes();
    models::defaultDBDriver = std::string(models::kDriverSQLite);
  }
  std::vector<Scenario> all = Scenarios();
  std::vector<const Scenario*> chosen;
  for (const std::string& name : opt.scenarios) {
    if (name == "all") {
      chosen.clear();
      for (const Scenario& s : all) chosen.push_back(&s);
      break;
    }
    auto it = std::find_if(all.begin(), all.end(), [&](const Scenario& s) { return name == s.name; });
    if (it == all.end()) {
      std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
    chosen.push_back(&*it);
  }

  std::string dir = WorkDir(opt);
  auto [fs_type, in_memory] = FileSystemOf(dir);
  std::printf("project files in %s (file system %s%s)\n", dir.c_str(), fs_type.c_str(),
              in_memory ? ", in memory: commit figures are not the disk's" : "");
  std::string small = dir + "/load.tvn";
  std::string large = dir + "/generated.tvn";
  SeedSmall(small);
  bool need_large = opt.mix || opt.statements || (opt.idle > 0 && opt.idle_large) ||
                    std::any_of(chosen.begin(), chosen.end(), [](const Scenario* s) { return s->project != Project::kSmall; });
  if (need_large) {
    auto t0 = Clock::now();
    SeedLarge(large, opt.without_added_indexes);
    std::printf("generated project: %d highlights, %d sources of %d positions, %d questions, %d brenks in three levels, "
                "%d memos, %d keys x %d values, %d assignments; %.1f MB, %.1f s\n",
                kHighlights, kSources, kSourceLength, kQuestions, kBrenks, kMemos, kKeys, kValuesPerKey, kAssignments,
                static_cast<double>(fs::file_size(large)) / 1048576.0,
                std::chrono::duration<double>(Clock::now() - t0).count());
    if (!opt.without_added_indexes) IndexCost(large, dir);
  }

  if (opt.mix) {
    int status = Mix(opt, dir, large);
    std::filesystem::remove_all(dir);
    return status;
  }
  if (opt.statements) Statements(large, opt.connections ? *opt.connections : std::vector<int>{1, 16}, opt.seconds, opt.pragma);

  int failures = 0;
  {
    Service svc(opt.binary, dir);
    std::printf("service port %u, %g s per run, RSS at start %s\n", svc.Port(), opt.seconds, svc.RSS().c_str());
    if (opt.idle > 0) Idle(svc, opt.idle_large ? large : small, opt.idle);
    std::printf("%-15s %6s %6s %12s %9s %9s %8s %12s\n", "scenario", "conns", "files", "requests/s", "p50 ms", "p99 ms",
                "failed", "VmRSS");
    std::fflush(stdout);
    // One row of figures; false when the scenario is not served, so that the other connection
    // counts, which would say the same, are skipped.
    // `shared`: every connection on one file; otherwise a copy of the project per connection.
    auto row = [&](const Scenario& s, int n, bool direct, bool shared) {
      std::vector<std::string> projects;
      const std::string& source = s.project == Project::kSmall ? small : large;
      // Reads on one file use the project itself; writes get a fresh copy, so that the project
      // the reads see stays as generated.
      const bool writes = s.project == Project::kLargeWrites || s.project == Project::kNoService;
      for (int i = 0; i < n; ++i) {
        if (shared && !writes) {
          projects.push_back(source);
        } else if (shared && i > 0) {
          projects.push_back(projects.front());
        } else {
          std::string copy = dir + "/" + s.name + "-" + std::to_string(n) + "-" + std::to_string(i) + ".tvn";
          fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
          projects.push_back(copy);
        }
      }
      const bool copies = writes || !shared;
      if (copies) ::sync();  // the copies' pages must not be flushed during the measurement
      std::atomic<long long> batches{0};
      std::function<std::string()> next;
      if (opt.fresh_batches && std::string_view(s.name) == "batch") {
        next = [&batches] { return BatchRequest(1000, ++batches); };
      }
      RunResult r = s.project == Project::kNoService ? BareCommits(projects, opt.seconds)
                    : direct                         ? RunDirect(projects, s.request, opt.seconds)
                                                     : Run(svc, projects, s.request, opt.seconds, next);
      if (copies) {
        for (const std::string& p : projects) {
          if (p != small && p != large) fs::remove(p);
        }
      }
      std::string name = std::string(s.name) + (direct ? "/direct" : "");
      const char* files = n == 1 ? "-" : shared ? "one" : "copies";
      if (!r.not_served.empty()) {
        std::printf("%-15s %6d %6s   not served: %s\n", name.c_str(), n, files, r.not_served.c_str());
        std::fflush(stdout);
        return false;
      }
      double rps = r.seconds > 0 ? static_cast<double>(r.requests) / r.seconds : 0;
      double p50 = bench::Percentile(r.latencies_ms, 0.50);
      double p99 = bench::Percentile(r.latencies_ms, 0.99);
      const char* note = s.project == Project::kNoService ? "  (no service: bare SQLite commits)"
                         : direct                         ? "  (in this process, no service)"
                                                          : "";
      std::printf("%-15s %6d %6s %12.1f %9.3f %9.3f %8zu %12s%s\n", name.c_str(), n, files, rps, p50, p99, r.failures,
                  s.project == Project::kNoService || direct ? "-" : svc.RSS().c_str(), note);
      std::fflush(stdout);
      if (r.failures > 0 || r.requests == 0) failures++;
      return true;
    };
    for (const Scenario* s : chosen) {
      for (int n : opt.connections ? *opt.connections : s->connections) {
        std::vector<bool> layouts;  // shared or not
        if (n == 1 || opt.files != "copies") layouts.push_back(true);
        if (n > 1 && opt.files != "one") layouts.push_back(false);
        bool served = true;
        for (bool shared : layouts) {
          if (!row(*s, n, false, shared)) {
            served = false;
            break;
          }
          if (opt.direct && s->project != Project::kNoService) row(*s, n, true, shared);
        }
        if (!served) break;
      }
    }
  }
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
