#include "models/db_wrapper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/string_generator.hpp>
#include <cerrno>
#include <optional>
#include <array>
#include <cstdio>
#include <functional>
#include <mutex>
#include <exception>
#include <string>
#include <utility>

#include "models/config.hpp"
#include "models/types/records.hpp"
#include "models/views.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"

namespace models {

namespace {

// The lines of the handle are diagnostics on standard output that must reach a pipe reader at once.
using utils::PrintLine;

boost::uuids::uuid ParseUUIDOrNil(std::string_view text) {
  try {
    return boost::uuids::string_generator()(text.begin(), text.end());
  } catch (const std::exception&) {
    return boost::uuids::uuid{};
  }
}

// Stored data that other programs or older versions left inconsistent, repaired at every open.
constexpr std::string_view kRepairs[] = {
    // Brenks whose parent is themselves, below -1 or missing become roots.
    "UPDATE tbl_brenk SET \"parentBrenkId\"= -1\n"
    "\tWHERE \"parentBrenkId\"!= -1\n"
    "\tAND (\"brenkId\"=\"parentBrenkId\"\n"
    "\tOR \"parentBrenkId\"< -1\n"
    "\tOR \"parentBrenkId\" NOT IN (SELECT \"brenkId\" FROM tbl_brenk))",
    // Positions are whole numbers.
    "UPDATE tbl_brenk SET x=ROUND(x), y=ROUND(y)",
    // Highlights of a missing brenk or source.
    "DELETE FROM tbl_highlight\n"
    "\tWHERE \"brenkId\" NOT IN (SELECT \"brenkId\" FROM tbl_brenk)\n"
    "\tOR \"sourceId\" NOT IN (SELECT \"sourceId\" FROM tbl_source)",
    // Metadata assignments of a missing source.
    "DELETE FROM tbl_source_metadata\n"
    "\tWHERE \"sourceId\" NOT IN (SELECT \"sourceId\" FROM tbl_source)",
};

// Indexes the service adds to a project that lacks them, for the reads the clients make on
// every scroll: the source window of highlights and memos ranges over source, question and start
// (the lists by source and question use them too). An index changes nothing that other readers
// of the file see: no table, column or row differs, and they may use it or not. None goes by
// brenk: a batch of highlights of many brenks then changes a page of it for nearly every item,
// which made the 1,000-highlight batch three times slower, for reads that clients make seldom.
struct IndexDefinition {
  std::string_view name;
  std::string_view create;
};
constexpr IndexDefinition kIndexes[] = {
    {"tolvane_highlight_window",
     "CREATE INDEX IF NOT EXISTS tolvane_highlight_window ON tbl_highlight (\"sourceId\", \"questionId\", start)"},
    {"tolvane_memo_window",
     "CREATE INDEX IF NOT EXISTS tolvane_memo_window ON tbl_memo (\"sourceId\", \"questionId\", start)"},
};

// Opens of one project file within this process take turns. Each open writes (migration,
// repairs, views), so simultaneous opens of one file would only queue on the file's lock, where
// waiting handles poll with growing sleeps and the lock sits idle between them; the first open of
// a new file does the work and the ones after it find nothing to change. Striped by the name as
// given: two spellings of one path still meet at the file's own lock.
std::mutex& OpenTurn(std::string_view name) {
  static std::array<std::mutex, 64> turns;
  return turns[std::hash<std::string_view>{}(name) % turns.size()];
}

// A project file that an open creates and then fails to make (a full disk) is removed again,
// with the journal files the engine may have left beside it: an empty file would stand there
// as a project that never was. Only the file this open made goes: one that another program has
// put in its place since is left alone.
class CreatedFile {
 public:
  explicit CreatedFile(const std::string& path) : path_(path) {
    struct stat st {};
    absent_ = ::stat(path_.c_str(), &st) != 0 && errno == ENOENT;
  }
  // Called once the engine has the file open: remembers which file it made.
  void Opened() {
    struct stat st {};
    if (absent_ && ::stat(path_.c_str(), &st) == 0) made_ = {st.st_dev, st.st_ino};
  }
  // After a failed open whose handle is closed.
  void Remove() const {
    if (!absent_) return;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return;
    // Without an identity (the engine failed before we saw the file) only an empty file goes.
    bool ours = made_ ? (made_->first == st.st_dev && made_->second == st.st_ino) : st.st_size == 0;
    if (!ours) return;
    ::unlink(path_.c_str());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
  }

 private:
  std::string path_;
  bool absent_ = false;
  std::optional<std::pair<dev_t, ino_t>> made_;
};

// The project's record tables that the SQLite file holds, all of them as tables of stored data:
// one of them that exists as something else (a view, a virtual table) or has a generated column
// is refused, since whatever the file defines there would run on every read of the project (a
// view or a column can compute a value of any size, or recurse for ever; one costly call runs
// within a single step of the engine, where no look at the time or at the client comes). Reads
// only the schema.
storage::Result<std::size_t> CheckRecordTables(storage::Executor& db) {
  // The generated columns of each plain table (hidden 2 and 3 in its column list), in the same
  // statement; a virtual table is not asked (asking would connect it).
  auto rows = db.Query(
      "SELECT m.type, m.name, m.sql, CASE WHEN m.type = 'table' AND lower(ltrim(m.sql)) NOT LIKE 'create virtual%' "
      "THEN (SELECT count(*) FROM pragma_table_xinfo(m.name) AS c WHERE c.hidden IN (2, 3)) ELSE 0 END "
      "FROM sqlite_master AS m WHERE m.type IN ('table', 'view')");
  if (!rows) return rows.error();
  std::size_t tables = 0;
  for (std::size_t r = 0; r < rows->Size(); ++r) {
    const std::string name = utils::AsciiLower(rows->At(r, 1).AsText().value_or(""));
    bool record = false;
    types::ForEachRecordType([&](auto tag) { record = record || name == decltype(tag)::type::TableName(); });
    if (!record) continue;
    std::string kind = rows->At(r, 0).AsText().value_or("");
    std::string sql = utils::AsciiLower(rows->At(r, 2).AsText().value_or(""));
    sql.erase(0, sql.find_first_not_of(" \t\r\n"));
    if (kind == "table" && sql.rfind("create virtual", 0) == 0) kind = "virtual table";
    if (kind != "table") {
      return storage::Error("the project file's " + name + " is a " + kind + ", not a table: the file is not opened",
                            storage::Error::Code::kInvalid);
    }
    // hidden 2 and 3: a generated column, virtual or stored (the stored one is computed by every
    // write and is no data of the project's either).
    if (rows->At(r, 3).AsInt().value_or(0) > 0) {
      return storage::Error("the project file's " + name + " has a computed column, not stored data: the file is not opened",
                            storage::Error::Code::kInvalid);
    }
    ++tables;
  }
  return tables;
}

}  // namespace

DBWrapper NewDBWrapper(std::string dbDriver) {
  DBWrapper w;
  w.Driver = std::move(dbDriver);
  return w;
}

storage::Result<void> DBWrapper::Open(std::string_view name, std::string_view projectID) {
  return open(name, projectID, Need::kAny);
}

storage::Result<void> DBWrapper::OpenProjectFile(std::string_view name) {
  Driver = std::string(kDriverSQLite);
  return open(name, "", Need::kProjectFile);
}

storage::Result<void> DBWrapper::open(std::string_view name, std::string_view projectID, Need need) {
  if (attempt_held_) (void)Close();
  if (Driver != kDriverPostgres && Driver != kDriverSQLite) Driver = defaultDBDriver;
  std::unique_lock<std::mutex> turn;
  if (Driver == kDriverSQLite) turn = std::unique_lock(OpenTurn(name));

  storage::Result<std::shared_ptr<storage::Connection>> conn =
      storage::Error("unknown database driver \"" + Driver + "\"");
  if (Driver == kDriverPostgres) {
    if (!HasPostgresSettings()) {
      conn = storage::Error("postgres driver is not configured in this mode",
                            storage::Error::Code::kConnection);
    } else {
      // The password never reaches the output.
      PrintLine(dbConnectionStringForDisplay(projectID));
      conn = storage::OpenPostgres(dbConnectionString(projectID));
    }
  }
  std::optional<CreatedFile> created;
  if (Driver == kDriverSQLite) {
    created.emplace(std::string(name));
    conn = storage::OpenSQLite(std::string(name), need != Need::kProjectFile);
    if (conn) created->Opened();
  }

  attempt_held_ = true;
  if (!conn) {
    db_.reset();
    Status = kStatusFailure;
    PrintLine(conn.error().Message());
    if (created) created->Remove();
    return conn.error();
  }
  db_ = std::move(*conn);
  storage::Result<void> prepared = prepare(name, projectID, need);
  if (!prepared.ok() && created && !db_) created->Remove();
  return prepared;
}

storage::Result<void> DBWrapper::OpenOn(std::shared_ptr<storage::Connection> conn, std::string_view name,
                                  std::string_view projectID) {
  if (attempt_held_) (void)Close();
  Driver = std::string(conn->IsSQLite() ? kDriverSQLite : kDriverPostgres);
  std::unique_lock<std::mutex> turn;
  if (Driver == kDriverSQLite) turn = std::unique_lock(OpenTurn(name));
  attempt_held_ = true;
  db_ = std::move(conn);
  return prepare(name, projectID, Need::kAny);
}

storage::Result<void> DBWrapper::prepare(std::string_view name, std::string_view projectID, Need need) {
  if (db_->IsSQLite()) {
    // Before the migration writes anything: a file refused here is left as it was.
    auto tables = CheckRecordTables(*db_);
    if (tables.ok() && *tables == 0 && need == Need::kProjectFile) {
      tables = storage::Error("the file holds none of the project's tables: it is no project file",
                              storage::Error::Code::kInvalid);
    }
    if (!tables) {
      PrintLine(tables.error().Message());
      (void)Close();
      return tables.error();
    }
  }
  Name = std::string(name);
  UUID = Driver == kDriverPostgres ? ParseUUIDOrNil(projectID) : boost::uuids::uuid{};
  Status = kStatusOpen;
  if (storage::Result<void> err = migrateRepairAndView(); !err.ok()) {
    (void)Close();
    return err;
  }
  return {};
}

storage::Result<void> DBWrapper::Close() {
  if (!attempt_held_) return {};
  if (db_) {
    if (storage::Result<void> err = db_->Close(); !err.ok()) {
      Status = kStatusFailure;
      return err;
    }
  }
  db_.reset();
  attempt_held_ = false;
  UUID = boost::uuids::uuid{};
  Status = kStatusClose;
  Name.clear();
  return {};
}

storage::Result<void> DBWrapper::migrateRepairAndView() {
  // One transaction for the whole open: one broken off half way (a full disk, a lost server)
  // leaves the project as it was, never some tables made, some repairs done or some views of
  // another version.
  auto tx = db_->Begin();
  if (!tx) return tx.error();
  // A failing migration leaves whatever schema exists: it is rolled back whole (a PostgreSQL
  // transaction refuses every statement after a failed one anyway) and the open goes on; the
  // repairs and views below fail the open if that schema is unusable.
  if (storage::Result<void> migration = types::MigrateAll(*tx); !migration.ok()) {
    if (storage::Result<void> err = tx->Rollback(); !err.ok()) return err;
    tx = db_->Begin();
    if (!tx) return tx.error();
  }
  // Every failure below returns before the commit: the transaction's guard rolls back.
  for (std::string_view sql : kRepairs) {
    if (storage::Result<void> err = tx->Exec(sql); !err.ok()) return err;
  }
  if (storage::Result<void> err = createViews(*tx); !err.ok()) return err;
  if (storage::Result<void> err = createIndexes(*tx); !err.ok()) return err;
  return tx->Commit();
}

storage::Result<void> DBWrapper::createViews(storage::Executor& tx) {
  // Name and statement come from the fixed list of views, never from a client.
  const ViewDefinition* current = nullptr;
  try {
    for (const ViewDefinition& v : kProjectViews) {
      current = &v;
      std::string create;
      if (IsOffline()) {
        // A view that stands as it would be made is left alone: replacing it rewrites the
        // schema, which makes every other handle on the file read the schema again.
        create = "CREATE VIEW ";
        create.append(v.name).append(" AS ").append(v.statement);
        auto stored = tx.QueryScalar("SELECT sql FROM sqlite_master WHERE type = 'view' AND name = ?",
                                     {std::string(v.name)});
        // The engine keeps the text as given, without the white space at its end.
        auto trimmed = [](std::string_view s) { return s.substr(0, s.find_last_not_of(" \t\r\n") + 1); };
        auto text = stored ? stored->AsText() : std::nullopt;
        if (text && trimmed(*text) == trimmed(create)) continue;
        std::string drop = "DROP VIEW IF EXISTS ";
        drop.append(v.name);
        if (storage::Result<void> err = tx.Exec(drop); !err.ok()) return err;
      } else {
        // CREATE OR REPLACE keeps a stored view's columns and fails when ours differ (a view of
        // an older version): such a view is dropped and made anew, in the same transaction.
        // The savepoint keeps the transaction usable after the refused replace.
        create = "CREATE OR REPLACE VIEW ";
        create.append(v.name).append(" AS ").append(v.statement);
        if (storage::Result<void> err = tx.Exec("SAVEPOINT tolvane_view"); !err.ok()) return err;
        if (tx.Exec(create).ok()) {
          if (storage::Result<void> err = tx.Exec("RELEASE SAVEPOINT tolvane_view"); !err.ok()) return err;
          continue;
        }
        if (storage::Result<void> err = tx.Exec("ROLLBACK TO SAVEPOINT tolvane_view"); !err.ok()) return err;
        // Views of ours that read this one go with it; they come later in the list and are made
        // again there.
        std::string drop = "DROP VIEW IF EXISTS ";
        drop.append(v.name).append(" CASCADE");
        if (storage::Result<void> err = tx.Exec(drop); !err.ok()) return err;
        create = "CREATE VIEW ";
        create.append(v.name).append(" AS ").append(v.statement);
      }
      if (storage::Result<void> err = tx.Exec(create); !err.ok()) return err;
    }
  } catch (const std::exception& e) {
    // A fault out of the database layer is a failed view, not a success.
    return storage::Error("view " + std::string(current ? current->name : "") + ": " + e.what());
  }
  return {};
}

storage::Result<void> DBWrapper::createIndexes(storage::Executor& tx) {
  // Speed only: an index that cannot be made (a file of another program whose table lacks a
  // column, a PostgreSQL open that races another open to the same name) leaves the open as it
  // would be without it. Each is made under a savepoint, so that a failed one leaves the
  // transaction usable (PostgreSQL refuses every statement after an error otherwise); only a
  // savepoint that cannot be taken or ended fails the open, as the transaction is then unsure.
  // An index that is there is not made again: PostgreSQL's CREATE INDEX IF NOT EXISTS still
  // takes its table's share lock first, which would hold other members' writes until this open
  // commits and could meet another open's lock in a deadlock.
  const std::string_view exists = IsOffline()
                                      ? "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?"
                                      : "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() "
                                        "AND indexname = ?";
  for (const IndexDefinition& index : kIndexes) {
    if (storage::Result<void> err = tx.Exec("SAVEPOINT tolvane_index"); !err.ok()) return err;
    auto found = tx.QueryScalar(exists, {std::string(index.name)});
    bool made = found && found->AsInt().value_or(0) > 0;
    if (found && !made) made = tx.Exec(index.create).ok();
    if (!made) {
      if (storage::Result<void> err = tx.Exec("ROLLBACK TO SAVEPOINT tolvane_index"); !err.ok()) return err;
    }
    if (storage::Result<void> err = tx.Exec("RELEASE SAVEPOINT tolvane_index"); !err.ok()) return err;
  }
  return {};
}

}  // namespace models
