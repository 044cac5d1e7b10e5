// SQLite connection: a handle of its own per connection, opened in serialized mode, for its
// reads; the transactions of all connections of one file in this process run in turn on one
// writer handle of that file. Statements are prepared once and kept per handle. A transaction
// holds the handles' locks, so that statements of other threads never land inside it.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "storage/cancel.hpp"
#include "storage/connection.hpp"
#include "storage/session.hpp"
#include "storage/sqlite_file.hpp"
#include "utils/env.hpp"
#include "utils/memory_budget.hpp"

namespace storage {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr std::chrono::milliseconds kTurnTimeout{kBusyTimeoutMs};
// Each handle's own page cache, in KiB. Reads come through the shared memory map of the file,
// which the system's cache serves to every handle at once; the handle's cache holds the pages
// its writes change, and a larger one kept a second copy of them per open project.
constexpr int kCacheKiB = 256;
// The pages a write transaction changes stay in the handle until its commit, up to this many
// KiB: a page pushed out earlier is written to the file in the middle of the transaction, and
// each such write first syncs the journal (a batch of a thousand highlights synced it about
// twenty times). Once committed, the pages above kCacheKiB are given back.
constexpr int kSpillKiB = 16 << 10;

Error TurnTimeout() { return Error("database is locked"); }

// Rows handed over since the last look at the request's memory claim, in bytes of their values.
constexpr std::size_t kRowBytesPerPoll = 1u << 20;

// The engine's own ceiling of SQLITE_LIMIT_LENGTH.
constexpr std::uint64_t kEngineMaxLength = 1000000000;

std::int64_t MaxValueBytesSetting() {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(utils::NumberSetting("TOLVANE_MAX_VALUE_BYTES", kDefaultMaxValueBytes), kEngineMaxLength));
}

std::chrono::milliseconds UntrustedFileTimeSetting() {
  return std::chrono::seconds(
      utils::NumberSetting("TOLVANE_UNTRUSTED_FILE_TIMEOUT", static_cast<std::uint64_t>(kDefaultUntrustedFileTime.count())));
}

// The writers' turn of a statement that writes outside a transaction (it commits at once).
class StatementTurn {
 public:
  StatementTurn() = default;
  StatementTurn(const StatementTurn&) = delete;
  StatementTurn& operator=(const StatementTurn&) = delete;
  ~StatementTurn() { Release(); }

  bool Take(detail::FileTurn& turn) {
    if (!turn.Lock(kTurnTimeout)) return false;
    turn_ = &turn;
    return true;
  }
  void Release() {
    if (turn_) turn_->Unlock();
    turn_ = nullptr;
  }

 private:
  detail::FileTurn* turn_ = nullptr;
};
constexpr std::size_t kMaxCachedStatements = 256;
// The kept statements are bounded by their memory too: statements whose text holds a long list
// of literals take megabytes each.
constexpr std::size_t kMaxCachedStatementBytes = 8u << 20;
constexpr std::size_t kMaxCachedStatementSize = 1u << 20;

bool OnlySpace(const char* s) {
  for (; s && *s; ++s) {
    if (!std::isspace(static_cast<unsigned char>(*s)) && *s != ';') return false;
  }
  return true;
}

// The statements that open or undo a transaction ("BEGIN IMMEDIATE", "ROLLBACK", "ROLLBACK TO
// ..."), as the service writes them: they write nothing of a request.
bool OpensOrUndoes(std::string_view sql) { return sql.starts_with("BEGIN") || sql.starts_with("ROLLBACK"); }

class SqliteCore {
 public:
  explicit SqliteCore(sqlite3* db) : db_(db) {}

  // A file of unknown origin: its statements stop once they have taken `limit` in all, and
  // whenever the request gives up, writes included (its open is one transaction, rolled back
  // whole, and the file is a copy the service throws away).
  void Untrusted(std::chrono::milliseconds limit) {
    untrusted_ = true;
    time_limit_ = limit;
  }

  // Called by the engine every few hundred steps of a statement (see OpenCore), on the thread
  // that runs it; non-zero stops the statement (SQLITE_INTERRUPT).
  static int OnProgress(void* core) {
    auto* self = static_cast<SqliteCore*>(core);
    if (self->untrusted_) {
      if (Cancelled()) return 1;
      if (self->Spent() > self->time_limit_) {
        self->timed_out_ = true;
        return 1;
      }
      return 0;
    }
    // A statement of a request whose client has gone stops within a few hundred steps, writes
    // included: the engine undoes the statement (and the transaction it is part of), and nothing
    // of it was acknowledged to anyone. A write left to run could run for ever (a trigger of the
    // file, a costly constraint) and hold the file's write lock against every other writer. The
    // check is a thread-local read.
    return Cancelled() ? 1 : 0;
  }
  ~SqliteCore() { (void)CloseLocked(); }

  std::recursive_mutex& Mutex() { return mu_; }
  bool Closed() const { return db_ == nullptr; }
  bool Autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }
  void SetTurn(std::shared_ptr<detail::FileTurn> turn) { turn_ = std::move(turn); }
  // Waits for a lock another handle holds in short pauses (see BusyPause) up to the busy
  // timeout. Called by the engine on the thread that holds the handle.
  static int OnBusy(void* core, int tries) {
    auto* self = static_cast<SqliteCore*>(core);
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) self->busy_since_ = now;
    auto pause = detail::BusyPause(
        tries, std::chrono::duration_cast<std::chrono::microseconds>(now - self->busy_since_), kTurnTimeout);
    if (!pause) return 0;
    std::this_thread::sleep_for(*pause);
    return 1;
  }
  detail::FileTurn* Turn() const { return turn_.get(); }

  Error LastError(int rc) const {
    Error::Code code = Error::Code::kOther;
    int ext = db_ ? sqlite3_extended_errcode(db_) : rc;
    if ((rc & 0xff) == SQLITE_INTERRUPT && timed_out_) {
      return Error("the project file took longer than " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit_).count()) +
                       " seconds to read (TOLVANE_UNTRUSTED_FILE_TIMEOUT)",
                   Error::Code::kInvalid);
    }
    if ((rc & 0xff) == SQLITE_TOOBIG) {
      return Error("a value of the project file is larger than " +
                       std::to_string(sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, -1)) +
                       " bytes (TOLVANE_MAX_VALUE_BYTES): string or blob too big",
                   Error::Code::kInvalid);
    }
    if (ext == SQLITE_CONSTRAINT_PRIMARYKEY || ext == SQLITE_CONSTRAINT_UNIQUE) {
      code = Error::Code::kConflict;
    } else if ((rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_NOTADB) {
      code = Error::Code::kConnection;
    }
    return Error(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc), code);
  }

  // Caller holds the mutex. `turns`: a statement that writes takes the writers' turn of its
  // file (a statement of the connection); a transaction's statements run in its own turn.
  Result<std::int64_t> Exec(std::string_view sql, std::span<const ValueRef> args, bool turns = false) {
    return Run(sql, args, nullptr, turns);
  }
  Result<void> Each(std::string_view sql, std::span<const ValueRef> args, RowHandler& rows,
                    bool turns = false) {
    return utils::StatusOf(Run(sql, args, &rows, turns));
  }

  Result<void> CloseLocked() {
    if (!db_) return {};
    for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    cached_bytes_ = 0;
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db_));
    db_ = nullptr;
    return {};
  }

 private:
  Result<void> Bind(sqlite3_stmt* stmt, std::span<const ValueRef> args) {
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size())) {
      return Error("sql: expected " + std::to_string(want) + " arguments, got " +
                   std::to_string(args.size()));
    }
    for (int i = 0; i < want; ++i) {
      const ValueRef::Variant& v = args[static_cast<std::size_t>(i)].Get();
      int rc = SQLITE_OK;
      switch (v.index()) {
        case 0: rc = sqlite3_bind_null(stmt, i + 1); break;
        case 1: rc = sqlite3_bind_int64(stmt, i + 1, std::get<1>(v)); break;
        case 2: rc = sqlite3_bind_double(stmt, i + 1, std::get<2>(v)); break;
        case 3: {
          // The text outlives the step: every statement is bound afresh before it runs.
          std::string_view s = std::get<3>(v);
          rc = sqlite3_bind_text64(stmt, i + 1, s.empty() ? "" : s.data(), s.size(),
                                   SQLITE_STATIC, SQLITE_UTF8);
          break;
        }
        case 4: rc = sqlite3_bind_int64(stmt, i + 1, std::get<4>(v) ? 1 : 0); break;
        case 5: {
          char buf[json::kMaxTimeText];
          std::size_t n = json::PutSQLite(buf, std::get<5>(v));
          rc = sqlite3_bind_text64(stmt, i + 1, buf, n, SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) return LastError(rc);
    }
    return {};
  }

  // Steps a bound statement to its end, handing rows over when asked.
  Result<std::int64_t> Step(sqlite3_stmt* stmt, RowHandler* rows) {
    // A handler or the memory claim may throw (the budget refused the request): the statement
    // is reset on the way out, so that no cached statement keeps its read open.
    struct ResetOnThrow {
      sqlite3_stmt* stmt;
      int uncaught = std::uncaught_exceptions();
      ~ResetOnThrow() {
        if (std::uncaught_exceptions() > uncaught) sqlite3_reset(stmt);
      }
    } reset_on_throw{stmt};
    std::vector<ValueRef> cells;
    bool announced = false;
    std::size_t unpolled = 0;
    for (;;) {
      int rc = sqlite3_step(stmt);
      // The columns are read once the statement has run: a cached statement whose tables or
      // views another handle changed is prepared again by its first step, and its columns
      // before that step are those of the old schema.
      if (rows && !announced && (rc == SQLITE_ROW || rc == SQLITE_DONE)) {
        announced = true;
        int n = sqlite3_column_count(stmt);
        std::vector<std::string_view> names;
        names.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
          const char* name = sqlite3_column_name(stmt, i);
          names.emplace_back(name ? name : "");
        }
        rows->Columns(names);
        cells.resize(static_cast<std::size_t>(n));
      }
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        Error err = LastError(rc);
        sqlite3_reset(stmt);
        return err;
      }
      if (!rows) continue;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const int col = static_cast<int>(i);
        switch (sqlite3_column_type(stmt, col)) {
          case SQLITE_INTEGER: cells[i] = ValueRef(sqlite3_column_int64(stmt, col)); break;
          case SQLITE_FLOAT: cells[i] = ValueRef(sqlite3_column_double(stmt, col)); break;
          case SQLITE_NULL: cells[i] = ValueRef(); break;
          default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
            int bytes = sqlite3_column_bytes(stmt, col);
            cells[i] = ValueRef(p ? std::string_view(p, static_cast<std::size_t>(bytes))
                                  : std::string_view());
            unpolled += static_cast<std::size_t>(bytes);
            break;
          }
        }
      }
      rows->Row(cells);
      // What the engine made for these rows and what the handler kept of them count against
      // the request's part of the memory budget, which refuses it (throws) past the budget.
      if (unpolled >= kRowBytesPerPoll) {
        unpolled = 0;
        utils::MemoryClaim::PollCurrent();
      }
    }
    std::int64_t changes = sqlite3_changes64(db_);
    sqlite3_reset(stmt);
    return changes;
  }

  // Step of a statement not (yet) kept: finalized when a handler or the memory claim throws, as
  // an unfinalized statement would keep the handle from closing.
  Result<std::int64_t> StepOwned(sqlite3_stmt* stmt, RowHandler* rows) {
    try {
      return Step(stmt, rows);
    } catch (...) {
      sqlite3_finalize(stmt);
      throw;
    }
  }

  // Takes the writers' turn for a statement that writes, when asked and the handle is in no
  // transaction of its own.
  bool TakeTurn(StatementTurn& hold, sqlite3_stmt* stmt, bool turns) {
    if (!turns || !turn_ || !sqlite3_get_autocommit(db_) || sqlite3_stmt_readonly(stmt)) return true;
    return hold.Take(*turn_);
  }

  Result<std::int64_t> Run(std::string_view sql, std::span<const ValueRef> args,
                           RowHandler* rows, bool turns) {
    if (!db_) return detail::ClosedError();
    // Nor does a request given up start another statement: one too short for the progress
    // handler to look at would otherwise still be written (the next item of a batch, a commit).
    // Only the opening and the undoing of a transaction are let through.
    if (Cancelled() && !OpensOrUndoes(sql)) return Error(sqlite3_errstr(SQLITE_INTERRUPT));
    StatementClock clock(*this);
    StatementTurn hold;
    if (auto it = cache_.find(sql); it != cache_.end()) {
      sqlite3_stmt* stmt = it->second;
      if (auto err = Bind(stmt, args); !err.ok()) return err.error();
      if (!TakeTurn(hold, stmt, turns)) return TurnTimeout();
      return Step(stmt, rows);
    }
    std::string key(sql);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size() + 1),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return LastError(rc);
    if (!OnlySpace(tail)) {
      // Several statements: only without arguments, run one after the other, not kept.
      sqlite3_finalize(stmt);
      if (!args.empty()) return Error("sql: arguments given for several statements");
      return RunScript(key, rows, turns);
    }
    if (!stmt) return std::int64_t{0};  // nothing but whitespace or comments
    if (auto err = Bind(stmt, args); !err.ok()) {
      sqlite3_finalize(stmt);
      return err.error();
    }
    if (!TakeTurn(hold, stmt, turns)) {
      sqlite3_finalize(stmt);
      return TurnTimeout();
    }
    auto result = StepOwned(stmt, rows);
    hold.Release();
    const std::size_t bytes =
        key.size() + static_cast<std::size_t>(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_MEMUSED, 0));
    if (cache_.size() < kMaxCachedStatements && bytes <= kMaxCachedStatementSize &&
        cached_bytes_ + bytes <= kMaxCachedStatementBytes) {
      cached_bytes_ += bytes;
      cache_.emplace(std::move(key), stmt);
    } else {
      sqlite3_finalize(stmt);
    }
    return result;
  }

  Result<std::int64_t> RunScript(const std::string& script, RowHandler* rows, bool turns) {
    const char* p = script.c_str();
    std::int64_t changes = 0;
    while (p && *p) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, -1, &stmt, &tail);
      if (rc != SQLITE_OK) return LastError(rc);
      p = tail;
      if (!stmt) continue;
      StatementTurn hold;
      if (!TakeTurn(hold, stmt, turns)) {
        sqlite3_finalize(stmt);
        return TurnTimeout();
      }
      auto r = StepOwned(stmt, rows);
      sqlite3_finalize(stmt);
      if (!r) return r.error();
      changes = *r;
    }
    return changes;
  }

  // Counts the time the statements of an untrusted handle take.
  class StatementClock {
   public:
    explicit StatementClock(SqliteCore& core) : core_(core) {
      if (core_.untrusted_) core_.started_ = std::chrono::steady_clock::now();
    }
    ~StatementClock() {
      if (!core_.untrusted_) return;
      core_.spent_ += std::chrono::steady_clock::now() - core_.started_;
      core_.started_ = {};
    }
    StatementClock(const StatementClock&) = delete;
    StatementClock& operator=(const StatementClock&) = delete;

   private:
    SqliteCore& core_;
  };

  std::chrono::steady_clock::duration Spent() const {
    auto spent = spent_;
    if (started_ != std::chrono::steady_clock::time_point{}) spent += std::chrono::steady_clock::now() - started_;
    return spent;
  }

  sqlite3* db_;
  std::recursive_mutex mu_;
  bool untrusted_ = false;
  std::chrono::milliseconds time_limit_{0};
  std::chrono::steady_clock::duration spent_{};   // by the statements that ended
  std::chrono::steady_clock::time_point started_;  // of the statement under way; zero when none
  bool timed_out_ = false;
  std::shared_ptr<detail::FileTurn> turn_;  // null for a handle without a file of its own
  // Looked up by the text as given: a large multi-row insert is not copied to be found.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
  std::size_t cached_bytes_ = 0;  // text and statement memory of cache_, as kept
  std::chrono::steady_clock::time_point busy_since_;  // the first look of the current wait
};

class SqliteSession final : public detail::Session {
 public:
  // `turn`: the file's writers' turn the session holds, given back when it ends. `lock`: the
  // connection's own handle; `core_lock`: the shared writer's, when the session runs on it.
  SqliteSession(std::shared_ptr<SqliteCore> own, std::unique_lock<std::recursive_mutex> lock,
                std::shared_ptr<SqliteCore> core, std::unique_lock<std::recursive_mutex> core_lock,
                detail::FileTurn* turn)
      : own_(std::move(own)), lock_(std::move(lock)), core_(std::move(core)), core_lock_(std::move(core_lock)),
        turn_(turn) {}
  ~SqliteSession() override {
    // A transaction left open (its rollback failed) must not pass to the next writer.
    if (!core_->Autocommit()) (void)core_->Exec("ROLLBACK", {});
    if (turn_) turn_->Unlock();
  }

  Dialect GetDialect() const override { return Dialect::kSQLite; }
  Result<std::int64_t> ExecRefs(std::string_view sql, std::span<const ValueRef> args) override {
    return core_->Exec(sql, args);
  }
  Result<void> EachRow(std::string_view sql, std::span<const ValueRef> args,
                 RowHandler& rows) override {
    return core_->Each(sql, args, rows);
  }
  Result<void> CommitTx() override {
    auto r = core_->Exec("COMMIT", {});
    if (!r) {
      // A commit that fails (e.g. busy) leaves the transaction open: end it.
      (void)core_->Exec("ROLLBACK", {});
      return r.error();
    }
    return {};
  }
  Result<void> RollbackTx() override { return utils::StatusOf(core_->Exec("ROLLBACK", {})); }
  bool Lost() const override { return core_->Autocommit(); }

 private:
  std::shared_ptr<SqliteCore> own_;  // the connection's own handle, held for the session's life
  std::unique_lock<std::recursive_mutex> lock_;
  std::shared_ptr<SqliteCore> core_;  // the handle the statements run on
  std::unique_lock<std::recursive_mutex> core_lock_;
  detail::FileTurn* turn_;
};

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(std::shared_ptr<SqliteCore> core, std::shared_ptr<SqliteCore> writer)
      : core_(std::move(core)), writer_(std::move(writer)) {}

  Dialect GetDialect() const override { return Dialect::kSQLite; }
  Result<std::int64_t> ExecRefs(std::string_view sql, std::span<const ValueRef> args) override {
    std::lock_guard lock(core_->Mutex());
    return core_->Exec(sql, args, true);
  }
  Result<void> EachRow(std::string_view sql, std::span<const ValueRef> args,
                 RowHandler& rows) override {
    std::lock_guard lock(core_->Mutex());
    return core_->Each(sql, args, rows, true);
  }
  Result<Transaction> Begin() override {
    std::unique_lock lock(core_->Mutex());
    // Every transaction of the service writes: it waits for the writers' turn of its file first,
    // so that the writers of this process take the file one after the other.
    if (core_->Closed()) return detail::ClosedError();
    detail::FileTurn* turn = core_->Turn();
    if (turn && !turn->Lock(kTurnTimeout)) return TurnTimeout();
    // The transaction runs on the file's shared writer when there is one, under the turn: one
    // handle writes the file, so that its page cache and its map of the file stay valid from
    // one transaction to the next instead of being dropped after every other handle's commit.
    std::shared_ptr<SqliteCore> use = turn && writer_ ? writer_ : core_;
    std::unique_lock<std::recursive_mutex> use_lock;
    if (use != core_) use_lock = std::unique_lock(use->Mutex());
    // Taking the write lock at the start lets the busy timeout apply against other programs: a
    // transaction that read first and then asks for the write lock while another handle holds it
    // is refused at once ("database is locked"), since waiting could deadlock.
    if (auto r = use->Exec("BEGIN IMMEDIATE", {}); !r) {
      if (turn) turn->Unlock();
      return r.error();
    }
    return Transaction(
        std::make_unique<SqliteSession>(core_, std::move(lock), std::move(use), std::move(use_lock), turn));
  }
  Result<void> Close() override {
    std::lock_guard lock(core_->Mutex());
    writer_.reset();
    return core_->CloseLocked();
  }
  bool IsClosed() const override {
    std::lock_guard lock(core_->Mutex());
    return core_->Closed();
  }

 private:
  std::shared_ptr<SqliteCore> core_;
  std::shared_ptr<SqliteCore> writer_;  // the file's shared writer; null for a file of unknown origin
};

}  // namespace

namespace {

enum class Origin { kOurs, kUntrusted };

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};

// A file of unknown origin may hold no value that the engine computes from what the file defines
// while the service reads or checks it: a generated column (computed on every read of its row,
// and by the integrity check), an index on an expression or with a WHERE clause (computed for every
// row by the integrity check and by the repairs' writes) or a CHECK constraint (computed by both).
// One such expression can be a single costly call (a LIKE over a 50,000-character pattern, a
// search in a computed text of megabytes) that runs in fewer engine steps than the progress
// handler waits for, so neither the time bound nor a client's leaving could stop it. Tables and
// indexes are refused before the check reads a row; CHECK constraints are not run (a handle
// setting, nothing of it is stored), since nothing a client reads depends on them. Reads only the
// schema.
Result<void> RefuseComputedValues(SqliteCore& core) {
  struct Names final : RowHandler {
    std::vector<std::string> names;
    void Columns(std::span<const std::string_view>) override {}
    void Row(std::span<const ValueRef> cells) override {
      if (!cells.empty()) names.push_back(std::string(cells[0].AsText().value_or("")));
    }
  };
  // The name as the file spells it, kept short for the log.
  auto shown = [](std::string name) {
    if (name.size() > 64) name = name.substr(0, 64) + "...";
    return name;
  };
  if (auto r = core.Exec("PRAGMA ignore_check_constraints=ON", {}); !r) return r.error();
  // Virtual tables have no such columns, and asking would connect them.
  Names tables;
  if (auto r = core.Each("SELECT DISTINCT m.name FROM sqlite_master AS m, pragma_table_xinfo(m.name) AS c "
                         "WHERE m.type = 'table' AND lower(ltrim(m.sql)) NOT LIKE 'create virtual%' "
                         "AND c.hidden IN (2, 3)",
                         {}, tables);
      !r.ok()) {
    return Error("the project file's schema cannot be read: " + r.error().Message(), Error::Code::kInvalid);
  }
  if (!tables.names.empty()) {
    return Error("the project file's " + shown(tables.names.front()) +
                     " has a computed column, not stored data: the file is not opened",
                 Error::Code::kInvalid);
  }
  Names indexes;
  if (auto r = core.Each("SELECT DISTINCT i.name FROM sqlite_master AS m, pragma_index_list(m.name) AS i "
                         "WHERE m.type = 'table' AND lower(ltrim(m.sql)) NOT LIKE 'create virtual%' "
                         "AND (i.partial = 1 OR EXISTS (SELECT 1 FROM pragma_index_xinfo(i.name) AS x "
                         "WHERE x.cid = -2))",
                         {}, indexes);
      !r.ok()) {
    return Error("the project file's schema cannot be read: " + r.error().Message(), Error::Code::kInvalid);
  }
  if (!indexes.names.empty()) {
    return Error("the project file's index " + shown(indexes.names.front()) +
                     " is computed, not stored data: the file is not opened",
                 Error::Code::kInvalid);
  }
  return {};
}

Result<std::shared_ptr<SqliteCore>> OpenCore(const std::string& path, Origin origin, bool create, FileId& id) {
  // The engine reads the name up to its first NUL: the file opened would not be the one named.
  if (path.find('\0') != std::string::npos) {
    return Error("unable to open database file: the name contains a NUL byte", Error::Code::kConnection);
  }
  const bool untrusted = origin == Origin::kUntrusted;
  sqlite3* db = nullptr;
  // Every use of the handle holds the connection's own mutex, so the engine's per-call mutex
  // would only be taken a second time (it cost a quarter of a long read's CPU). A file of
  // unknown origin must exist already: nothing is created in its place.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (untrusted || !create ? 0 : SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), Error::Code::kConnection);
    sqlite3_close(db);
    return err;
  }
  // The engine falls back to reading a file it may not write, and every open then fails at
  // its first write with "attempt to write a readonly database": say so before anything is
  // read or written.
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close(db);
    return Error(std::string(kReadOnlyFile), Error::Code::kDenied);
  }
  sqlite3_extended_result_codes(db, 1);
  // No value the engine makes or reads (a text a view computes, a cell of the file) may be
  // larger than this: the statement fails instead ("string or blob too big").
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(MaxValueBytesSetting()));
  if (untrusted) {
    // Set before the schema is first read, so that nothing in the file runs under other rules.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  } else {
    detail::GuardMappedReads();
  }
  auto core = std::make_shared<SqliteCore>(db);
  if (untrusted) core->Untrusted(UntrustedFileTimeSetting());
  // How many steps of the engine run between two looks: one step may be costly (a function a
  // file's column computes runs in one), and a client that left must not wait for thousands of
  // them. A file of unknown origin is looked at more often; a look costs a thread-local read (and
  // a clock read for such a file).
  sqlite3_progress_handler(db, untrusted ? 16 : 256, &SqliteCore::OnProgress, core.get());
  sqlite3_busy_handler(db, &SqliteCore::OnBusy, core.get());
  // The handles of one file in this process take turns on it (see FileTurn); they meet by the
  // file's identity, so that two spellings of one path share their turns.
  if (struct stat st {}; stat(path.c_str(), &st) == 0) {
    core->SetTurn(detail::FileTurnOf(st.st_dev, st.st_ino));
    id = FileId{st.st_dev, st.st_ino, true};
  }
  if (untrusted) {
    // Reading a damaged page through a mapping can fault the process; pages are copied instead,
    // and each cell's size is checked against its page as it is read.
    (void)core->Exec("PRAGMA mmap_size=0", {});
    (void)core->Exec("PRAGMA cell_size_check=ON", {});
  } else {
    // Reads map the file instead of copying it into each handle's small page cache: the queries
    // that scan a table re-read it on every request, and many handles on one file then share the
    // system's cache. A setting of this handle only; nothing of it is stored in the file.
    (void)core->Exec("PRAGMA mmap_size=268435456", {});
  }
  (void)core->Exec("PRAGMA cache_size=-" + std::to_string(kCacheKiB), {});
  (void)core->Exec("PRAGMA cache_spill=-" + std::to_string(kSpillKiB), {});
  // Read the schema once: a file that is no database fails here rather than later.
  if (auto r = core->Exec("SELECT count(*) FROM sqlite_master", {}); !r) {
    return Error(r.error().Message(), Error::Code::kConnection);
  }
  if (untrusted) {
    if (auto refused = RefuseComputedValues(*core); !refused.ok()) return refused.error();
    // The first problem found is enough to refuse the file.
    struct FirstText final : RowHandler {
      std::string text;
      bool seen = false;
      void Columns(std::span<const std::string_view>) override {}
      void Row(std::span<const ValueRef> cells) override {
        if (seen || cells.empty()) return;
        seen = true;
        text = cells[0].AsText().value_or("");
      }
    } check;
    if (auto r = core->Each("PRAGMA integrity_check(1)", {}, check); !r.ok()) {
      // A check that stopped (its time, its request, a value past the bound) says why.
      if (r.error().GetCode() == Error::Code::kInvalid || Cancelled()) return r.error();
      return Error("database disk image is malformed: " + r.error().Message(), Error::Code::kInvalid);
    }
    if (check.text != "ok") {
      return Error("database disk image is malformed: " + check.text, Error::Code::kInvalid);
    }
  }
  return core;
}

// The handle that writes the file for every connection of this process that opened it (see
// SqliteConnection::Begin); opened with the first connection, closed with the last.
std::shared_ptr<SqliteCore> WriterOf(const std::string& path, const FileId& id) {
  static std::mutex mu;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<SqliteCore>> writers;
  std::lock_guard lock(mu);
  for (auto it = writers.begin(); it != writers.end();) {
    it = it->second.expired() ? writers.erase(it) : std::next(it);
  }
  std::weak_ptr<SqliteCore>& slot = writers[{id.device, id.inode}];
  if (auto writer = slot.lock()) return writer;
  FileId found;
  auto opened = OpenCore(path, Origin::kOurs, false, found);
  // The name may lead to another file by now (replaced under it): no shared writer then.
  if (!opened || !found.known || found.device != id.device || found.inode != id.inode) return nullptr;
  slot = *opened;
  return *opened;
}

Result<std::shared_ptr<Connection>> Open(const std::string& path, Origin origin, bool create) {
  FileId id;
  auto core = OpenCore(path, origin, create, id);
  if (!core) return core.error();
  std::shared_ptr<SqliteCore> writer;
  if (origin == Origin::kOurs && id.known) writer = WriterOf(path, id);
  return std::shared_ptr<Connection>(std::make_shared<SqliteConnection>(std::move(*core), std::move(writer)));
}

}  // namespace

Result<std::shared_ptr<Connection>> OpenSQLite(const std::string& path, bool create) {
  return Open(path, Origin::kOurs, create);
}

Result<std::shared_ptr<Connection>> OpenSQLiteUntrusted(const std::string& path) {
  return Open(path, Origin::kUntrusted, false);
}

}  // namespace storage
