#pragma once
// Database handles: one interface over SQLite (a project file) and PostgreSQL (a pool of
// handles to one database). SQL texts use `?` placeholders on both engines; values are bound,
// never spliced into the text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "storage/result.hpp"
#include "storage/value.hpp"

namespace storage {

enum class Dialect { kSQLite, kPostgres };

// Bound-value limits per statement: SQLite as built for the service, PostgreSQL's protocol.
inline constexpr std::size_t kSQLiteMaxBoundValues = 32766;
inline constexpr std::size_t kPostgresMaxBoundValues = 65535;

// Receives the rows of a statement one at a time, as the engine reads them. Names and refs are
// valid only during the call, and the handler must not run statements itself.
class RowHandler {
 public:
  virtual ~RowHandler() = default;
  // Before the rows of a statement (also when it gives none).
  virtual void Columns(std::span<const std::string_view> names) = 0;
  virtual void Row(std::span<const ValueRef> cells) = 0;
};

// Anything that runs statements: a connection, or a transaction pinned to one handle.
class Executor {
 public:
  virtual ~Executor() = default;

  virtual Dialect GetDialect() const = 0;
  bool IsSQLite() const { return GetDialect() == Dialect::kSQLite; }
  std::size_t MaxBoundValues() const {
    return IsSQLite() ? kSQLiteMaxBoundValues : kPostgresMaxBoundValues;
  }

  // The engine's two entry points, with borrowed arguments. ExecRefs runs one statement (or,
  // without arguments, several separated by ';') and gives the number of rows it changed;
  // EachRow runs one and hands its rows over as they are read.
  virtual Result<std::int64_t> ExecRefs(std::string_view sql, std::span<const ValueRef> args) = 0;
  virtual Result<void> EachRow(std::string_view sql, std::span<const ValueRef> args,
                         RowHandler& rows) = 0;

  Result<std::int64_t> ExecAffected(std::string_view sql, const Values& args = {});
  // Runs one statement and reads all its rows.
  Result<Rows> Query(std::string_view sql, const Values& args = {});
  Result<void> Exec(std::string_view sql, const Values& args = {}) {
    return utils::StatusOf(ExecAffected(sql, args));
  }
  // The first column of the first row; the not-found error when there is no row.
  Result<Value> QueryScalar(std::string_view sql, const Values& args = {});
};

namespace detail {
class Session;  // a handle pinned for the life of a transaction
}

// A transaction on one handle of a connection. It is rolled back when it goes out of scope
// without Commit. On SQLite it holds the file's write lock from its start (other handles'
// writers wait for it under the busy timeout). While it lives, the handle serves only this transaction (SQLite: other
// threads wait; PostgreSQL: other threads use other handles of the pool). It belongs to the
// thread that began it.
class Transaction final : public Executor {
 public:
  explicit Transaction(std::unique_ptr<detail::Session> session);
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction() override;

  Result<void> Commit();
  Result<void> Rollback();
  bool Active() const { return session_ != nullptr; }
  // The engine ended the transaction itself: SQLite rolls a whole transaction back on some
  // failures of a statement (a full disk, a trigger's RAISE(ROLLBACK)), and statements after
  // that would run outside any transaction. Always false on PostgreSQL, where a failure leaves
  // the transaction open but refusing statements.
  bool Lost() const;

  Dialect GetDialect() const override;
  Result<std::int64_t> ExecRefs(std::string_view sql, std::span<const ValueRef> args) override;
  Result<void> EachRow(std::string_view sql, std::span<const ValueRef> args,
                 RowHandler& rows) override;

 private:
  std::unique_ptr<detail::Session> session_;
  Dialect dialect_;
};

class Connection : public Executor {
 public:
  virtual Result<Transaction> Begin() = 0;
  // Releases every handle; later statements fail with a connection error. Closing twice is
  // no error.
  virtual Result<void> Close() = 0;
  virtual bool IsClosed() const = 0;
};

// The largest text or blob of one value on every SQLite handle (TOLVANE_MAX_VALUE_BYTES, read
// at each open): 64 MiB, the largest WebSocket message, so that whatever a client can send the
// service fits, and over ten times the longest source text a researcher stores (a book as plain
// text is a few MiB). A value past it fails its statement with "string or blob too big".
inline constexpr std::uint64_t kDefaultMaxValueBytes = 64u << 20;
// How long the statements on a file of unknown origin may take in all
// (TOLVANE_UNTRUSTED_FILE_TIMEOUT seconds, read at each open): checking and reading a project
// file at the upload limit (1 GiB) takes well under a minute.
inline constexpr std::chrono::seconds kDefaultUntrustedFileTime{300};
// The error of an open of a file the process may only read.
inline constexpr std::string_view kReadOnlyFile =
    "the project file is read-only: it cannot be opened, since opening a project writes to it";

// Opens the SQLite database file at path, creating it when missing if `create`; the file is
// read once so that a path that is no database fails here. A path with a NUL byte is refused,
// and so is a file the process may only read (kReadOnlyFile), before anything is written. Sets a
// busy timeout and the bound of one value; changes nothing that persists in the file.
Result<std::shared_ptr<Connection>> OpenSQLite(const std::string& path, bool create = true);

// Opens an existing SQLite file that came from outside the service (an upload) with the engine's
// settings for databases of unknown origin: defensive mode (the schema table and shadow tables
// cannot be written directly), an untrusted schema (views and triggers may call innocuous
// functions only), triggers switched off, cell sizes checked on every read, no memory mapping.
// The whole file is then checked (PRAGMA integrity_check) before anything else reads it: a
// file that is no database, is truncated or is damaged is refused here. Its statements stop
// when the calling thread's request is given up (writes too) and once they have taken
// TOLVANE_UNTRUSTED_FILE_TIMEOUT in all.
Result<std::shared_ptr<Connection>> OpenSQLiteUntrusted(const std::string& path);

// Connects to PostgreSQL with a libpq connection text; one handle is connected at once (so an
// unreachable server or missing database fails here), further ones on demand up to pool_size.
Result<std::shared_ptr<Connection>> OpenPostgres(const std::string& conninfo, int pool_size = 4);

// "host=%s port=%s user=%s password=%s dbname=%s sslmode=%s"; a value that is empty or holds
// blanks, quotes or backslashes is single-quoted with escapes so that it stays one value.
std::string PostgresConnectionText(std::string_view host, std::string_view port,
                                   std::string_view user, std::string_view password,
                                   std::string_view dbname, std::string_view sslmode);

// Runs fn inside a transaction: committed when fn gives no error, else rolled back and fn's
// error returned.
template <class Fn>
Result<void> WithTransaction(Connection& conn, Fn&& fn) {
  auto tx = conn.Begin();
  if (!tx) return tx.error();
  if (Result<void> err = fn(static_cast<Executor&>(*tx)); !err.ok()) return err;  // the guard rolls back
  return tx->Commit();
}

// `?` placeholders become $1, $2, ... except inside quoted text, quoted identifiers,
// dollar-quoted text and comments. Exposed for tests.
std::string RewritePlaceholders(std::string_view sql);

// Double-quoted identifier with inner quotes doubled.
std::string QuoteIdent(std::string_view name);

}  // namespace storage
