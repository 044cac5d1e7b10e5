// Snapshot benchmark: exports and imports a large generated project on SQLite (and on
// PostgreSQL when PGHOST is set), each step in a child process of its own so that its peak
// memory is its own, and prints the figures beside two baselines: the sqlite3 command-line
// program printing the same tables as JSON, and a bare prepared-statement insert loop.
//
//   bench_snapshot [--quick] [work-dir] runs everything and prints a table (--quick: without
//                                       the report document and the analyses)
//   bench_snapshot --step NAME ARGS... (internal) one measured step; prints "seconds bytes"
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "generated_project.hpp"
#include "json/time.hpp"
#include "models/config.hpp"
#include "models/db_wrapper.hpp"
#include "models/snapshot.hpp"
#include "models/types/analysis.hpp"
#include "storage/connection.hpp"
#include "storage/mapper.hpp"

// Passed to posix_spawnp so that every child sees the same PGHOST and other variables as this
// process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace types = models::types;
using Clock = std::chrono::steady_clock;

// The project's size. Together with the generator loops below, these fix how many rows every table
// gets.
constexpr int kHighlights = 100000;
constexpr int kMemos = 10000;
constexpr int kBrenks = 1000;
constexpr int kSources = 500;
constexpr int kKeys = 20;
constexpr int kValuesPerKey = 10;
constexpr int kAssignments = 5000;
constexpr int kQuestions = 10;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "bench_snapshot: " << what << std::endl;
  std::exit(2);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Timestamps come from the shared generator by index, so the same index always yields the same
// time.
json::Time At(std::int64_t i) { return bench::GeneratedTime(i); }

// The project of the benchmark, the same on every run.
models::TolvaneProject Generate() {
  models::TolvaneProject p;
  auto& brenks = p.Brenks.emplace();
  for (int i = 1; i <= kBrenks; ++i) {
    char color[8];
    // Multiplies the index and masks the product to 24 bits, so "#%06x" always writes exactly six
    // hex digits into the 8-byte buffer.
    std::snprintf(color, sizeof color, "#%06x", (i * 2654435761u) & 0xffffff);
    std::optional<std::string> description;
    if (i % 3 == 0) description = "Description of code " + std::to_string(i);
    // Brenks 1 to 50 have no parent (-1). Each later brenk i hangs under (i % 50) + 1, so brenk
    // 120 has parent 21.
    brenks.push_back(bench::GeneratedBrenk(i, color, description, i <= 50 ? -1 : (i % 50) + 1, At(i)));
  }
  auto& sources = p.Sources.emplace();
  for (int i = 1; i <= kSources; ++i) {
    sources.push_back({i, bench::GeneratedAuthor(i), "doc",
                       "Interview transcript " + std::to_string(i), At(i)});
  }
  auto& questions = p.Questions.emplace();
  for (int i = 1; i <= kQuestions; ++i) {
    questions.push_back({i, "Research question number " + std::to_string(i) + "?", i});
  }
  auto& highlights = p.Highlights.emplace();
  highlights.reserve(kHighlights);
  for (int i = 1; i <= kHighlights; ++i) {
    // For i = 3 this gives question 4, brenk 4, source 4, start 111 and length 38. The modulos
    // keep every reference within the generated ids.
    highlights.push_back({i, bench::GeneratedAuthor(i), (i % kQuestions) + 1,
                          (i % kBrenks) + 1, (i % kSources) + 1, (i * 37) % 50000,
                          5 + (i * 11) % 200, At(i), ""});
  }
  auto& memos = p.Memos.emplace();
  for (int i = 1; i <= kMemos; ++i) {
    memos.push_back({i, bench::GeneratedAuthor(i),
                     "A memo about this passage, with some thoughts on it and a reference "
                     "to another place in the text, number " +
                         std::to_string(i),
                     (i % kQuestions) + 1, (i % kSources) + 1, (i * 53) % 50000, 10 + i % 90,
                     At(i)});
  }
  // Adds 20 metadata keys with 10 values each, before the assignments that refer to them.
  bench::AddMetadataKeys(p, kKeys, kValuesPerKey);
  auto& assignments = p.SourceMetadatas.emplace();
  for (int i = 0; i < kAssignments; ++i) {
    // The key steps up by one every 500 assignments. The value lands in the block of ten ids
    // (key-1)*10+1 to key*10. For example, i = 1203 gives key 3 and value 22.
    int key = (i / kSources) % kKeys + 1;
    int value = (key - 1) * kValuesPerKey + (i * 7) % kValuesPerKey + 1;
    assignments.push_back({i + 1, "author-1", key, i % kSources + 1, value, At(i)});
  }
  auto& answers = p.QuestionAnswers.emplace();
  // Two answers per source, 1000 in all.
  for (int i = 1; i <= kSources * 2; ++i) {
    answers.push_back({i, "An answer for this source", "author-2", (i % kQuestions) + 1,
                       (i % kSources) + 1, At(i), ""});
  }
  bench::AddGroups(p, kBrenks);
  auto& prefs = p.Preferences.emplace();
  for (int i = 1; i <= 20; ++i) prefs.push_back({"pref-" + std::to_string(i), "on"});
  auto& shortcuts = p.BrenkShortcutKeys.emplace();
  // Shortcut keys "1" to "9" and then "0" map to brenks 1 to 10.
  for (int i = 1; i <= 10; ++i) shortcuts.push_back({std::to_string(i % 10), i});
  auto& chat = p.ChatMessages.emplace();
  for (int i = 1; i <= 1000; ++i) {
    chat.push_back({i, bench::GeneratedAuthor(i), "Message number " + std::to_string(i),
                    At(i)});
  }
  return p;
}

// Sizes the string from the end position and reads it in one call. A file that cannot be opened
// stops the step.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  std::string s;
  in.seekg(0, std::ios::end);
  s.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

// Truncates any earlier file. The stream state is checked after the write, so a failed open or a
// short write both stop the step.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) Die("cannot write " + path);
}

// Stores the settings for this process, so a later NewDBWrapper("postgres") and Open use them. An
// empty PGSSLMODE becomes "disable".
void UsePostgresFromEnvironment() {
  models::PostgresSettings s;
  s.host = Env("PGHOST");
  s.port = Env("PGPORT");
  s.user = Env("PGUSER");
  s.password = Env("PGPASSWORD");
  s.sslmode = Env("PGSSLMODE").empty() ? "disable" : Env("PGSSLMODE");
  models::SetPostgresSettings(s);
}

// driver "sqlite3" with a file path, or "postgres" with a database name.
models::DBWrapper OpenProject(const std::string& driver, const std::string& where) {
  // The settings have to be set before the wrapper opens a connection.
  if (driver == "postgres") UsePostgresFromEnvironment();
  models::DBWrapper w = models::NewDBWrapper(driver);
  // Output is silenced only for the open, and restored before the error check, so the step's
  // figure line still reaches the pipe.
  std::streambuf* old = std::cout.rdbuf(nullptr);  // the open prints the connection text
  // PostgreSQL takes a database name as the second argument, while SQLite takes a file path as the
  // first.
  auto err = driver == "postgres" ? w.Open("", where) : w.Open(where, "");
  std::cout.rdbuf(old);
  if (!err.ok()) Die("open " + where + ": " + err.error().Message());
  return w;
}

// --- the bare insert loop (SQLite C API, one transaction, one prepared statement per table) ---

class Bare {
 public:
  // Opens the file and starts one transaction that spans every insert, until Commit. Destroying a
  // Bare without Commit closes the file with the transaction uncommitted.
  explicit Bare(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite3_open " + path);
    Exec("BEGIN");
  }
  ~Bare() { sqlite3_close(db_); }
  void Commit() { Exec("COMMIT"); }

  template <class R, class BindFn>
  void Insert(const char* sql, const std::vector<R>& rows, BindFn&& bind) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
    for (const R& r : rows) {
      bind(st, r);
      if (sqlite3_step(st) != SQLITE_DONE) Die(sqlite3_errmsg(db_));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }

  static void Text(sqlite3_stmt* st, int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the text at bind time, which Time below needs because it
    // passes a temporary string.
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  static void OptText(sqlite3_stmt* st, int i, const std::optional<std::string>& s) {
    if (s) {
      Text(st, i, *s);
    } else {
      sqlite3_bind_null(st, i);
    }
  }
  // Stores true as 1 and false as 0, and an absent value as NULL.
  static void OptBool(sqlite3_stmt* st, int i, const std::optional<bool>& b) {
    if (b) {
      sqlite3_bind_int(st, i, *b ? 1 : 0);
    } else {
      sqlite3_bind_null(st, i);
    }
  }
  static void Time(sqlite3_stmt* st, int i, const json::Time& t) { Text(st, i, json::FormatSQLite(t)); }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
};

// Needs a file that already has the schema (see MakeEmptyFile). Each table gets one prepared
// statement, and everything is committed once at the end.
void BareInsert(const std::string& path, const models::TolvaneProject& p) {
  using B = Bare;
  // The parameter indexes in the bind lambdas are 1-based and follow the column lists in each
  // statement.
  auto i64 = [](sqlite3_stmt* st, int i, std::int64_t v) { sqlite3_bind_int64(st, i, v); };
  Bare b(path);
  b.Insert(R"(INSERT INTO tbl_highlight ("highlightId",author,"questionId","brenkId","sourceId",start,length,timestamp) VALUES (?,?,?,?,?,?,?,?))",
           *p.Highlights, [&](sqlite3_stmt* st, const types::Highlight& r) {
             i64(st, 1, r.ID); B::Text(st, 2, r.Author); i64(st, 3, r.QuestionID);
             i64(st, 4, r.BrenkID); i64(st, 5, r.SourceID); i64(st, 6, r.Start);
             i64(st, 7, r.Length); B::Time(st, 8, r.Timestamp);
           });
  b.Insert(R"(INSERT INTO tbl_level_brenk (id,level,"brenkId") VALUES (?,?,?))", *p.GroupBrenks,
           [&](sqlite3_stmt* st, const types::GroupBrenk& r) {
             i64(st, 1, r.ID); i64(st, 2, r.Group); i64(st, 3, r.BrenkID);
           });
  b.Insert(R"(INSERT INTO tbl_level (level,"levelDescription") VALUES (?,?))", *p.Groups,
           [&](sqlite3_stmt* st, const types::Group& r) { i64(st, 1, r.ID); B::Text(st, 2, r.Description); });
  b.Insert(R"(INSERT INTO tbl_memo ("memoId",author,content,"questionId","sourceId",start,length,timestamp) VALUES (?,?,?,?,?,?,?,?))",
           *p.Memos, [&](sqlite3_stmt* st, const types::Memo& r) {
             i64(st, 1, r.ID); B::Text(st, 2, r.Author); B::OptText(st, 3, r.Content);
             i64(st, 4, r.QuestionID); i64(st, 5, r.SourceID); i64(st, 6, r.Start);
             i64(st, 7, r.Length); B::Time(st, 8, r.Timestamp);
           });
  b.Insert(R"(INSERT INTO tbl_preference (key,value) VALUES (?,?))", *p.Preferences,
           [&](sqlite3_stmt* st, const types::Preference& r) { B::Text(st, 1, r.Key); B::Text(st, 2, r.Value); });
  b.Insert(R"(INSERT INTO tbl_question_answer ("answerId",answer,author,"questionId","sourceId",timestamp) VALUES (?,?,?,?,?,?))",
           *p.QuestionAnswers, [&](sqlite3_stmt* st, const types::QuestionAnswer& r) {
             i64(st, 1, r.ID); B::Text(st, 2, r.Answer); B::Text(st, 3, r.Author);
             i64(st, 4, r.QuestionID); i64(st, 5, r.SourceID); B::Time(st, 6, r.Timestamp);
           });
  b.Insert(R"(INSERT INTO tbl_question ("questionId",question,"questionOrder") VALUES (?,?,?))",
           *p.Questions, [&](sqlite3_stmt* st, const types::Question& r) {
             i64(st, 1, r.ID); B::Text(st, 2, r.Question); i64(st, 3, r.QuestionOrder);
           });
  b.Insert(R"(INSERT INTO tbl_brenk_shortcut_key ("shortcutKey","brenkId") VALUES (?,?))",
           *p.BrenkShortcutKeys, [&](sqlite3_stmt* st, const types::BrenkShortcutKey& r) {
             B::Text(st, 1, r.ShortcutKey); i64(st, 2, r.BrenkID);
           });
  b.Insert(R"(INSERT INTO tbl_brenk ("brenkId",author,color,description,"parentBrenkId",title,x,y,timestamp) VALUES (?,?,?,?,?,?,?,?,?))",
           *p.Brenks, [&](sqlite3_stmt* st, const types::Brenk& r) {
             i64(st, 1, r.ID); B::Text(st, 2, r.Author); B::Text(st, 3, r.Color);
             B::OptText(st, 4, r.Description); i64(st, 5, r.ParentBrenkID);
             B::OptText(st, 6, r.Title); i64(st, 7, r.X); i64(st, 8, r.Y);
             B::Time(st, 9, r.Timestamp);
           });
  b.Insert(R"(INSERT INTO tbl_source ("sourceId",author,icon,title,timestamp) VALUES (?,?,?,?,?))",
           *p.Sources, [&](sqlite3_stmt* st, const types::Source& r) {
             i64(st, 1, r.ID); B::Text(st, 2, r.Author); B::Text(st, 3, r.Icon);
             B::OptText(st, 4, r.Title); B::Time(st, 5, r.Timestamp);
           });
  b.Insert(R"(INSERT INTO tbl_source_metadata ("metadataId",author,"keyId","sourceId","valueId",timestamp) VALUES (?,?,?,?,?,?))",
           *p.SourceMetadatas, [&](sqlite3_stmt* st, const types::SourceMetadata& r) {
             i64(st, 1, r.ID); B::Text(st, 2, r.Author); i64(st, 3, r.KeyID);
             i64(st, 4, r.SourceID); i64(st, 5, r.ValueID); B::Time(st, 6, r.Timestamp);
           });
  b.Insert(R"(INSERT INTO tbl_source_metadata_key ("keyId",key,"multipleChoice","sortValuesAlphabetically") VALUES (?,?,?,?))",
           *p.SourceMetadataKeys, [&](sqlite3_stmt* st, const types::SourceMetadataKey& r) {
             i64(st, 1, r.ID); B::Text(st, 2, r.Key); B::OptBool(st, 3, r.MultipleChoice);
             B::OptBool(st, 4, r.SortValuesAlphabetically);
           });
  b.Insert(R"(INSERT INTO tbl_source_metadata_value ("valueId","keyId",value) VALUES (?,?,?))",
           *p.SourceMetadataValues, [&](sqlite3_stmt* st, const types::SourceMetadataValue& r) {
             i64(st, 1, r.ID); i64(st, 2, r.KeyID); B::Text(st, 3, r.Value);
           });
  b.Insert(R"(INSERT INTO tbl_chat (id,author,message,timestamp) VALUES (?,?,?,?))",
           *p.ChatMessages, [&](sqlite3_stmt* st, const types::ChatMessage& r) {
             i64(st, 1, r.ID); B::Text(st, 2, r.Author); B::Text(st, 3, r.Message);
             B::Time(st, 4, r.Timestamp);
           });
  // One commit means one sync for the whole project, which is what makes this loop the fastest
  // insert baseline.
  b.Commit();
}

// Peak resident set of this process (VmHWM). The rusage that wait4 gives is no use here: a
// child started by posix_spawn shares the parent's memory until its exec, and Linux counts
// the parent's resident set into the child's peak.
long PeakKB() {
  // A line like "VmHWM:   12345 kB" yields 12345. stol skips the spaces and stops at " kB". The
  // result is -1 when the line is missing.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU time of this process, in seconds, with the microseconds folded into the
// fraction.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// --- steps (run in a child process; print "seconds bytes" on the last line) ---

int RunStep(const std::vector<std::string>& a) {
  // a.at throws out_of_range when an argument is missing, and main turns that into Die.
  const std::string& step = a.at(0);
  double secs = 0;
  // The figures line always carries both parts. Steps that do not split their time leave them at
  // 0.
  double part1 = 0, part2 = 0;  // the two halves of an export or import
  std::size_t bytes = 0;
  // Writes the SQLite file first and the JSON text second, both from the same generated project.
  if (step == "generate") {  // project-file json-file
    models::TolvaneProject p = Generate();
    fs::remove(a.at(1));
    // The file was just removed, so opening it creates a new project file.
    models::DBWrapper w = OpenProject("sqlite3", a.at(1));
    if (auto err = p.Persist(*w.DB()); !err.ok()) Die("seed: " + err.error().Message());
    (void)w.Close();
    WriteFile(a.at(2), p.ToJSON());
  } else if (step == "idle") {
    // the fixed cost of a child: libraries loaded, nothing done
  } else if (step == "export") {  // driver where
    models::DBWrapper w = OpenProject(a.at(1), a.at(2));
    // The clock starts after the open, so the connection and schema setup are not timed.
    auto t0 = Clock::now();
    models::TolvaneProject p;
    (void)p.Load(*w.DB());
    // part1 is the Load time, secs is Load plus JSON, and part2 is what remains. For example, 1.2
    // s in total with 0.8 s of Load gives 0.4 s of JSON.
    part1 = Seconds(t0);
    std::string text = p.ToJSON();
    secs = Seconds(t0);
    part2 = secs - part1;
    bytes = text.size();
    // Checked after timing, so a list that could not be read stops the step instead of reporting a
    // fast, partial export.
    if (!p.Complete()) Die("export: a list could not be read");
    (void)w.Close();
  } else if (step == "import" || step == "persist") {  // driver where json-file
    // The file is read before the clock starts, so disk reading is not counted.
    std::string text = ReadFile(a.at(3));
    models::DBWrapper w = OpenProject(a.at(1), a.at(2));
    auto t0 = Clock::now();
    std::optional<models::TolvaneProject> parsed;
    // In persist, the parse runs untimed and part1 stays 0, so part2 equals the whole Persist
    // time.
    if (step == "persist") {  // the parse is not timed
      auto r = models::TolvaneProject::Parse(text);
      if (!r) Die("parse: " + r.error().Message());
      parsed = std::move(*r);
      // Frees the JSON text before Persist, so the measured peak does not include it.
      std::string().swap(text);
      t0 = Clock::now();
    } else {
      auto r = models::TolvaneProject::Parse(text);
      if (!r) Die("parse: " + r.error().Message());
      parsed = std::move(*r);
      // For import, part1 is the parse and part2 the Persist, both measured from the same t0.
      part1 = Seconds(t0);
    }
    if (auto err = parsed->Persist(*w.DB()); !err.ok()) Die("persist: " + err.error().Message());
    secs = Seconds(t0);
    part2 = secs - part1;
    // For import, persist and parse, the count is the number of records, not bytes.
    bytes = parsed->RecordCount();
    (void)w.Close();
  } else if (step == "parse") {  // json-file
    std::string text = ReadFile(a.at(1));
    auto t0 = Clock::now();
    auto r = models::TolvaneProject::Parse(text);
    secs = Seconds(t0);
    if (!r) Die("parse: " + r.error().Message());
    bytes = r->RecordCount();
  } else if (step == "bare") {  // file (schema made, empty)
    models::TolvaneProject p = Generate();
    auto t0 = Clock::now();
    BareInsert(a.at(1), p);
    secs = Seconds(t0);
  } else if (step == "report") {  // driver where
    models::DBWrapper w = OpenProject(a.at(1), a.at(2));
    // CPU time taken alongside wall time. The difference shows time spent waiting for a core.
    double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    std::string text;
    {
      models::TolvaneProjectWithReportData r;
      (void)r.Load(*w.DB());
      text = r.ToJSON();
      secs = Seconds(t0);
      bytes = text.size();
    }
    // On a busy machine the wall time includes waiting for a core; the CPU time does not.
    std::cout << "part CPU time of this process (user + sys) " << CpuSeconds() - cpu0 << '\n';
    // Releasing the first document's JSON makes the timed parts below start from about the same
    // memory as the first pass.
    std::string().swap(text);  // the parts below start from the same memory
    // Where the time goes: the same parts once more, each timed (the pages are now cached).
    storage::Executor& db = *w.DB();
    models::TolvaneProjectWithReportData again;
    // Prints "part NAME (CPU x) SECONDS". RunChild keeps such lines, and Print takes the seconds
    // after the last space. substr(0, 5) trims 0.123456 to "0.123".
    auto part = [](const char* name, const std::function<void()>& fn) {
      auto t = Clock::now();
      double cpu = CpuSeconds();
      fn();
      cpu = CpuSeconds() - cpu;
      std::cout << "part " << name << " (CPU " << std::to_string(cpu).substr(0, 5) << " s) " << Seconds(t) << '\n';
    };
    part("snapshot Load", [&] { (void)again.Project.Load(db); });
    part("HighlightsCoverageByAuthor", [&] { again.HighlightsCoverageByAuthor = types::HighlightsCoverageByAuthor(db); });
    part("HighlightsCoverageByBrenk", [&] { again.HighlightsCoverageByBrenk = types::HighlightsCoverageByBrenk(db); });
    part("HighlightsCoverageByBrenkAndAuthor",
         [&] { again.HighlightsCoverageByBrenkAndAuthor = types::HighlightsCoverageByBrenkAndAuthor(db); });
    part("BrenkIDListForBrenksWithOverlaps",
         [&] { again.BrenksWithOverlaps = types::BrenkIDListForBrenksWithOverlaps(db); });
    part("BrenksWithHighlightsAndCritera",
         [&] { again.BrenksWithHighlights = types::BrenksWithHighlightsAndCritera(db, false, "", "", "", -1); });
    part("SourceMetadataKeysWithOverview",
         [&] { again.SourceMetadataKeysWithOverview = types::SourceMetadataKeysWithOverview(db); });
    part("JSON text", [&] { text = again.ToJSON(); });
    (void)w.Close();
  } else if (step == "analysis") {  // driver where name
    models::DBWrapper w = OpenProject(a.at(1), a.at(2));
    storage::Executor& db = *w.DB();
    const std::string& name = a.at(3);
    // Passed to the analyses that take it, so each analysis runs for the kind of database that is
    // open.
    const bool offline = w.IsOffline();
    auto t0 = Clock::now();
    if (name == "HighlightsCoverageByAuthor") {
      bytes = types::HighlightsCoverageByAuthor(db).size();
    } else if (name == "HighlightsCoverageByBrenk") {
      bytes = types::HighlightsCoverageByBrenk(db).size();
    } else if (name == "HighlightsCoverageByBrenkAndAuthor") {
      bytes = types::HighlightsCoverageByBrenkAndAuthor(db).size();
    } else if (name == "HighlightQueryListWithCriteria") {
      // Fixed criteria: author-6 as the highlight author, with the other arguments held constant,
      // so every run does the same work.
      bytes = types::HighlightQueryListWithCriteria(db, offline, 7, "highlightAuthor", "=", "author-6", -1).size();
    } else if (name == "BrenksWithHighlightsAndCritera") {
      auto r = types::BrenksWithHighlightsAndCritera(db, offline, "", "", "", -1);
      // This analysis gives an optional result, and an empty result counts 0 rows.
      bytes = r ? r->size() : 0;
    } else if (name == "BrenkIDListForBrenksWithOverlaps") {
      bytes = types::BrenkIDListForBrenksWithOverlaps(db).size();
    } else if (name == "SourceMetadataKeysWithOverview") {
      bytes = types::SourceMetadataKeysWithOverview(db).size();
    } else {
      Die("unknown analysis " + name);
    }
    secs = Seconds(t0);
    (void)w.Close();
  } else {
    Die("unknown step " + step);
  }
  // The last line always holds five fields: seconds, count, peak kB, part1 and part2. RunChild
  // reads all five, and bench_registry reads only the first.
  std::cout << secs << ' ' << bytes << ' ' << PeakKB() << ' ' << part1 << ' ' << part2
            << std::endl;
  return 0;
}

// --- driver ---

struct Figures {
  double seconds = 0;      // as timed inside the child
  std::size_t count = 0;   // bytes or rows, as the step reports
  double wall = 0;         // whole child, start to exit
  double part1 = 0;        // export: Load; import: parse
  double part2 = 0;        // export: JSON text; import: Persist
  long max_rss_kb = 0;     // peak resident set of the child
  std::vector<std::string> parts;  // "name seconds" of the report's parts
};

// Filled in by main from /proc/self/exe. Step starts this same binary again for each measured
// step.
std::string self_path;
long ru_child_peak_kb = 0;  // wait4's figure; used only for the sqlite3 program (see PeakKB)

// Runs one child with its standard output on a pipe. Wall time runs from just before the spawn
// until wait4 returns, and the last output line is parsed into the figures.
Figures RunChild(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child writes its stdout to the pipe's write end and closes its copy of the read end.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // Copied because argv needs mutable char pointers, and they must outlive the spawn.
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (std::string& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid;
  // posix_spawnp searches PATH, so "sh" is found for the sqlite3 baseline.
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) Die("spawn " + all[0]);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end, otherwise read would never see end of file after the child
  // exits.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  ru_child_peak_kb = ru.ru_maxrss;
  Figures f;
  f.wall = Seconds(t0);
  // A nonzero exit stops the driver. For a Step, all[2] is the step name, since all[0] is this
  // binary and all[1] is "--step".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("child failed: " + all[0] + " " + (all.size() > 2 ? all[2] : ""));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t nl = text.find_last_of('\n');
  std::istringstream last(nl == std::string::npos ? text : text.substr(nl + 1));
  last >> f.seconds >> f.count >> f.max_rss_kb >> f.part1 >> f.part2;
  // Every line before the last is scanned for "part " lines, which only the report step prints.
  std::istringstream lines(nl == std::string::npos ? std::string() : text.substr(0, nl));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("part ", 0) == 0) f.parts.push_back(line.substr(5));
  }
  return f;
}

// Inserts this binary's path and "--step" ahead of the step's arguments.
Figures Step(std::vector<std::string> args) {
  args.insert(args.begin(), {self_path, "--step"});
  return RunChild(args);
}

// Best of a few runs: the figures least disturbed by other work on the machine.
Figures Best(int runs, const std::function<Figures()>& once) {
  Figures best = once();
  for (int i = 1; i < runs; ++i) {
    Figures f = once();
    if (f.seconds < best.seconds) {
      long rss = best.max_rss_kb;
      best = f;
      best.max_rss_kb = rss;
    }
    best.max_rss_kb = std::min(best.max_rss_kb, f.max_rss_kb);
  }
  return best;
}

// "Above idle" subtracts the idle child's peak, so the libraries every child loads are not counted
// against a step.
void Print(const std::string& what, const Figures& f, long idle_kb, const std::string& note = "") {
  std::printf("%-44s %9.3f s   peak %7.1f MB (%7.1f MB above idle)  %s\n", what.c_str(), f.seconds,
              f.max_rss_kb / 1024.0, (f.max_rss_kb - idle_kb) / 1024.0, note.c_str());
  for (const std::string& p : f.parts) {
    std::size_t sp = p.find_last_of(' ');
    // Splits "name seconds" at the last space, so names that contain spaces stay whole.
    std::printf("    part %-39s %9.3f s\n", p.substr(0, sp).c_str(), std::atof(p.c_str() + sp + 1));
  }
}

std::string Parts(const char* a, double x, const char* b, double y) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "(%s %.3f + %s %.3f) ", a, x, b, y);
  return buf;
}

// Met when a/b is at most the target. For example, 3.0 s against 1.2 s gives "2.50x (target 2x:
// MISSED)".
std::string Ratio(double a, double b, double target) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2fx (target %.0fx: %s)", a / b, target, a / b <= target ? "met" : "MISSED");
  return buf;
}

// An empty project file with the full schema.
void MakeEmptyFile(const std::string& path) {
  fs::remove(path);
  models::DBWrapper w = OpenProject("sqlite3", path);
  (void)w.Close();
}

int Driver(const std::string& dir_arg, bool quick) {
  // Each timed step runs five times, except the report (three) and the analyses (one).
  const int runs = 5;
  // The default directory is a fixed temp subdirectory that is kept between runs, and generate
  // replaces its files each time.
  fs::path dir = dir_arg.empty() ? fs::temp_directory_path() / "bench-snapshot" : fs::path(dir_arg);
  fs::create_directories(dir);
  const std::string file = (dir / "project.tvn").string();
  const std::string json_file = (dir / "project.json").string();

  std::printf("generating: %d highlights, %d memos, %d brenks, %d sources, %d keys x %d values, %d assignments\n",
              kHighlights, kMemos, kBrenks, kSources, kKeys, kValuesPerKey, kAssignments);
  // in a child, so that this process stays small (see PeakKB)
  Step({"generate", file, json_file});
  const double json_mb = fs::file_size(json_file) / 1048576.0;
  std::printf("project file %.1f MB, JSON text %.1f MB\n\n", fs::file_size(file) / 1048576.0, json_mb);

  // The peak of a child that does nothing. Every "above idle" figure is measured against it.
  Figures idle = Step({"idle"});
  std::printf("idle child: peak %.1f MB\n\n", idle.max_rss_kb / 1024.0);

  // SQLite export and its baseline
  Figures exp = Best(runs, [&] { return Step({"export", "sqlite3", file}); });
  // Fourteen selects covering the same tables the export reads, with highlights taken through the
  // v_highlight view.
  std::string cmd = "select * from v_highlight; select * from tbl_level_brenk; select * from tbl_level;"
                    " select * from tbl_memo; select * from tbl_preference; select * from tbl_question_answer;"
                    " select * from tbl_question; select * from tbl_brenk_shortcut_key; select * from tbl_brenk;"
                    " select * from tbl_source; select * from tbl_source_metadata; select * from tbl_source_metadata_key;"
                    " select * from tbl_source_metadata_value; select * from tbl_chat;";
  Figures cli = Best(runs, [&] {
    // sqlite3 prints no figures line, so the shell appends "0 0 0" for RunChild to parse. Its
    // output is discarded.
    Figures f = RunChild({"sh", "-c", "sqlite3 -json '" + file + "' '" + cmd + "' >/dev/null; echo 0 0 0"});
    // The child's wall time and wait4's peak are used because the sqlite3 program cannot measure
    // itself.
    f.seconds = f.wall;
    f.max_rss_kb = ru_child_peak_kb;
    return f;
  });

  // SQLite import and its baseline
  const std::string target = (dir / "import.tvn").string();
  // The target is recreated empty before each run, so every import starts from an empty schema.
  Figures imp = Best(runs, [&] {
    MakeEmptyFile(target);
    return Step({"import", "sqlite3", target, json_file});
  });
  Figures persist = Best(runs, [&] {
    MakeEmptyFile(target);
    return Step({"persist", "sqlite3", target, json_file});
  });
  Figures parse = Best(runs, [&] { return Step({"parse", json_file}); });
  Figures bare = Best(runs, [&] {
    MakeEmptyFile(target);
    return Step({"bare", target});
  });
  Figures report;
  // Under --quick the report stays all zeros and is neither run nor printed.
  if (!quick) report = Best(3, [&] { return Step({"report", "sqlite3", file}); });

  std::printf("SQLite (%s)\n", file.c_str());
  Print("export: Load + JSON text", exp, idle.max_rss_kb,
        Parts("Load", exp.part1, "JSON", exp.part2) + "vs sqlite3 -json " + Ratio(exp.seconds, cli.seconds, 2) + "; peak/JSON " +
            std::to_string(exp.max_rss_kb / 1024.0 / json_mb).substr(0, 4) + "x");
  Print("  baseline: sqlite3 -json, 14 selects", cli, idle.max_rss_kb);
  Print("import: parse + Persist into a new file", imp, idle.max_rss_kb,
        Parts("parse", imp.part1, "Persist", imp.part2) + "vs bare loop " + Ratio(imp.seconds, bare.seconds, 2) + "; peak/JSON " +
            std::to_string(imp.max_rss_kb / 1024.0 / json_mb).substr(0, 4) + "x");
  Print("  of which Persist alone", persist, idle.max_rss_kb, "vs bare loop " + Ratio(persist.seconds, bare.seconds, 2));
  Print("  of which parse alone", parse, idle.max_rss_kb);
  Print("  baseline: bare prepared-statement loop", bare, idle.max_rss_kb);
  if (!quick) {
    Print("report document: Load + JSON text", report, idle.max_rss_kb,
          std::to_string(report.count / 1048576.0).substr(0, 5) + " MB of JSON; target 1 s: " +
              (report.seconds < 1 ? "met" : "MISSED"));
  }

  const char* analyses[] = {"HighlightsCoverageByAuthor",     "HighlightsCoverageByBrenk",
                            "HighlightsCoverageByBrenkAndAuthor", "HighlightQueryListWithCriteria",
                            "BrenksWithHighlightsAndCritera", "BrenkIDListForBrenksWithOverlaps",
                            "SourceMetadataKeysWithOverview"};
  for (const char* a : analyses) {
    // Under --quick the loop ends before its first analysis.
    if (quick) break;
    Figures f = Best(1, [&] { return Step({"analysis", "sqlite3", file, a}); });
    Print(std::string("  analysis ") + a, f, idle.max_rss_kb, std::to_string(f.count) + " rows");
  }

  if (Env("PGHOST").empty()) {
    std::printf("\nPostgreSQL: PGHOST is not set, skipped\n");
    return 0;
  }
  // Sets the settings in this process too. The children set their own from the same environment.
  UsePostgresFromEnvironment();
  models::PostgresSettings s;
  s.host = Env("PGHOST"), s.port = Env("PGPORT"), s.user = Env("PGUSER"), s.password = Env("PGPASSWORD");
  s.sslmode = Env("PGSSLMODE").empty() ? "disable" : Env("PGSSLMODE");
  // An admin connection to the "postgres" database, used to create and later drop the benchmark
  // databases.
  auto admin = storage::OpenPostgres(models::BuildConnectionString(s, "postgres", false), 1);
  if (!admin) Die("PostgreSQL: " + admin.error().Message());
  boost::uuids::random_generator gen;
  std::vector<std::string> made;
  auto create = [&] {
    std::string name = boost::uuids::to_string(gen());
    if (auto err = (*admin)->Exec("CREATE DATABASE " + storage::QuoteIdent(name)); !err.ok()) Die(err.error().Message());
    made.push_back(name);
    return name;
  };
  std::string loaded;
  // Each import gets a new database. `loaded` keeps the last one, which the export, the report and
  // the analyses then read.
  Figures pimp = Best(runs, [&] {
    loaded = create();
    return Step({"import", "postgres", loaded, json_file});
  });
  // Persist goes into databases of its own, so `loaded` stays the import's result.
  Figures ppersist = Best(runs, [&] {
    std::string db = create();
    return Step({"persist", "postgres", db, json_file});
  });
  Figures pexp = Best(runs, [&] { return Step({"export", "postgres", loaded}); });
  Figures preport;
  if (!quick) preport = Best(3, [&] { return Step({"report", "postgres", loaded}); });
  std::printf("\nPostgreSQL (%s:%s)\n", s.host.c_str(), s.port.c_str());
  Print("export: Load + JSON text", pexp, idle.max_rss_kb,
        Parts("Load", pexp.part1, "JSON", pexp.part2) + "peak/JSON " + std::to_string(pexp.max_rss_kb / 1024.0 / json_mb).substr(0, 4) + "x");
  Print("import: parse + Persist into a new database", pimp, idle.max_rss_kb,
        Parts("parse", pimp.part1, "Persist", pimp.part2) + "peak/JSON " + std::to_string(pimp.max_rss_kb / 1024.0 / json_mb).substr(0, 4) + "x");
  Print("  of which Persist alone", ppersist, idle.max_rss_kb);
  if (!quick) {
    Print("report document: Load + JSON text", preport, idle.max_rss_kb,
          std::string("target 1 s: ") + (preport.seconds < 1 ? "met" : "MISSED"));
  }
  for (const char* a : analyses) {
    if (quick) break;
    Figures f = Best(1, [&] { return Step({"analysis", "postgres", loaded, a}); });
    Print(std::string("  analysis ") + a, f, idle.max_rss_kb, std::to_string(f.count) + " rows");
  }
  // Drops every database this run created. WITH (FORCE) ends any sessions still left open on them.
  for (const std::string& name : made) {
    (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + storage::QuoteIdent(name) + " WITH (FORCE)");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // An absolute path to this binary, so the spawned steps do not depend on the working directory
  // or PATH.
  self_path = fs::canonical("/proc/self/exe").string();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    // "--step" must be the first argument. Everything after it goes to RunStep.
    if (!args.empty() && args[0] == "--step") {
      return RunStep(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    // --quick is recognised only as the first argument, and the argument after it, if any, is the
    // work directory.
    bool quick = !args.empty() && args[0] == "--quick";
    if (quick) args.erase(args.begin());
    return Driver(args.empty() ? "" : args[0], quick);
  } catch (const std::exception& e) {
    // Any exception, including a missing step argument, ends the process through Die with status
    // 2.
    Die(e.what());
  }
}
