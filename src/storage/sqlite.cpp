// SQLite connection: one handle per file, opened in serialized mode; statements are prepared
// once and kept per connection. A transaction holds the handle's lock, so that statements of
// other threads never land inside it.
#include <sqlite3.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "storage/connection.hpp"
#include "storage/session.hpp"

namespace storage {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr std::size_t kMaxCachedStatements = 256;

bool OnlySpace(const char* s) {
  for (; s && *s; ++s) {
    if (!std::isspace(static_cast<unsigned char>(*s)) && *s != ';') return false;
  }
  return true;
}

class SqliteCore {
 public:
  explicit SqliteCore(sqlite3* db) : db_(db) {}
  ~SqliteCore() { CloseLocked(); }

  std::recursive_mutex& Mutex() { return mu_; }
  bool Closed() const { return db_ == nullptr; }

  Error LastError(int rc) const {
    Error::Code code = Error::Code::kOther;
    int ext = db_ ? sqlite3_extended_errcode(db_) : rc;
    if (ext == SQLITE_CONSTRAINT_PRIMARYKEY || ext == SQLITE_CONSTRAINT_UNIQUE) {
      code = Error::Code::kConflict;
    } else if ((rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_NOTADB) {
      code = Error::Code::kConnection;
    }
    return Error(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc), code);
  }

  // Caller holds the mutex.
  Result<std::int64_t> Exec(std::string_view sql, const Values& args) {
    return Run(sql, args, nullptr);
  }
  Result<Rows> Query(std::string_view sql, const Values& args) {
    Rows rows;
    auto r = Run(sql, args, &rows);
    if (!r) return r.error();
    return rows;
  }

  Status CloseLocked() {
    if (!db_) return {};
    for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db_));
    db_ = nullptr;
    return {};
  }

 private:
  Status Bind(sqlite3_stmt* stmt, const Values& args) {
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size())) {
      return Error("sql: expected " + std::to_string(want) + " arguments, got " +
                   std::to_string(args.size()));
    }
    for (int i = 0; i < want; ++i) {
      const Value::Variant& v = args[static_cast<std::size_t>(i)].Get();
      int rc = SQLITE_OK;
      switch (v.index()) {
        case 0: rc = sqlite3_bind_null(stmt, i + 1); break;
        case 1: rc = sqlite3_bind_int64(stmt, i + 1, std::get<1>(v)); break;
        case 2: rc = sqlite3_bind_double(stmt, i + 1, std::get<2>(v)); break;
        case 3: {
          const std::string& s = std::get<3>(v);
          rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        }
        case 4: rc = sqlite3_bind_int64(stmt, i + 1, std::get<4>(v) ? 1 : 0); break;
        case 5: {
          std::string s = json::FormatSQLite(std::get<5>(v));
          rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) return LastError(rc);
    }
    return {};
  }

  // Steps a bound statement to its end, collecting rows when asked.
  Result<std::int64_t> Step(sqlite3_stmt* stmt, Rows* rows) {
    if (rows && rows->Columns().empty()) {
      int n = sqlite3_column_count(stmt);
      std::vector<std::string> names;
      names.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        names.emplace_back(name ? name : "");
      }
      *rows = Rows(std::move(names));
    }
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        Error err = LastError(rc);
        sqlite3_reset(stmt);
        return err;
      }
      if (!rows) continue;
      int n = sqlite3_column_count(stmt);
      std::vector<Value>& row = rows->AddRow();
      row.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER: row.emplace_back(sqlite3_column_int64(stmt, i)); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, i)); break;
          case SQLITE_NULL: row.emplace_back(); break;
          default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            int bytes = sqlite3_column_bytes(stmt, i);
            row.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(bytes)));
            break;
          }
        }
      }
    }
    std::int64_t changes = sqlite3_changes64(db_);
    sqlite3_reset(stmt);
    return changes;
  }

  Result<std::int64_t> Run(std::string_view sql, const Values& args, Rows* rows) {
    if (!db_) return detail::ClosedError();
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) {
      sqlite3_stmt* stmt = it->second;
      if (auto err = Bind(stmt, args)) return *err;
      return Step(stmt, rows);
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size() + 1),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return LastError(rc);
    if (!OnlySpace(tail)) {
      // Several statements: only without arguments, run one after the other, not kept.
      sqlite3_finalize(stmt);
      if (!args.empty()) return Error("sql: arguments given for several statements");
      return RunScript(key, rows);
    }
    if (!stmt) return std::int64_t{0};  // nothing but whitespace or comments
    if (auto err = Bind(stmt, args)) {
      sqlite3_finalize(stmt);
      return *err;
    }
    auto result = Step(stmt, rows);
    if (cache_.size() < kMaxCachedStatements) {
      cache_.emplace(std::move(key), stmt);
    } else {
      sqlite3_finalize(stmt);
    }
    return result;
  }

  Result<std::int64_t> RunScript(const std::string& script, Rows* rows) {
    const char* p = script.c_str();
    std::int64_t changes = 0;
    while (p && *p) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, -1, &stmt, &tail);
      if (rc != SQLITE_OK) return LastError(rc);
      p = tail;
      if (!stmt) continue;
      if (rows) *rows = Rows();
      auto r = Step(stmt, rows);
      sqlite3_finalize(stmt);
      if (!r) return r.error();
      changes = *r;
    }
    return changes;
  }

  sqlite3* db_;
  std::recursive_mutex mu_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class SqliteSession final : public detail::Session {
 public:
  SqliteSession(std::shared_ptr<SqliteCore> core, std::unique_lock<std::recursive_mutex> lock)
      : core_(std::move(core)), lock_(std::move(lock)) {}

  Dialect GetDialect() const override { return Dialect::kSQLite; }
  Result<std::int64_t> ExecAffected(std::string_view sql, const Values& args) override {
    return core_->Exec(sql, args);
  }
  Result<Rows> Query(std::string_view sql, const Values& args) override {
    return core_->Query(sql, args);
  }
  Status CommitTx() override {
    auto r = core_->Exec("COMMIT", {});
    if (!r) {
      // A commit that fails (e.g. busy) leaves the transaction open: end it.
      core_->Exec("ROLLBACK", {});
      return r.error();
    }
    return {};
  }
  Status RollbackTx() override { return core_->Exec("ROLLBACK", {}).status(); }

 private:
  std::shared_ptr<SqliteCore> core_;
  std::unique_lock<std::recursive_mutex> lock_;
};

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(std::shared_ptr<SqliteCore> core) : core_(std::move(core)) {}

  Dialect GetDialect() const override { return Dialect::kSQLite; }
  Result<std::int64_t> ExecAffected(std::string_view sql, const Values& args) override {
    std::lock_guard lock(core_->Mutex());
    return core_->Exec(sql, args);
  }
  Result<Rows> Query(std::string_view sql, const Values& args) override {
    std::lock_guard lock(core_->Mutex());
    return core_->Query(sql, args);
  }
  Result<Transaction> Begin() override {
    std::unique_lock lock(core_->Mutex());
    if (auto r = core_->Exec("BEGIN", {}); !r) return r.error();
    return Transaction(std::make_unique<SqliteSession>(core_, std::move(lock)));
  }
  Status Close() override {
    std::lock_guard lock(core_->Mutex());
    return core_->CloseLocked();
  }
  bool IsClosed() const override {
    std::lock_guard lock(core_->Mutex());
    return core_->Closed();
  }

 private:
  std::shared_ptr<SqliteCore> core_;
};

}  // namespace

Result<std::shared_ptr<Connection>> OpenSQLite(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), Error::Code::kConnection);
    sqlite3_close(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto core = std::make_shared<SqliteCore>(db);
  // Read the schema once: a file that is no database fails here rather than later.
  if (auto r = core->Query("SELECT count(*) FROM sqlite_master", {}); !r) {
    return Error(r.error().Message(), Error::Code::kConnection);
  }
  return std::shared_ptr<Connection>(std::make_shared<SqliteConnection>(std::move(core)));
}

}  // namespace storage
