// PostgreSQL connection: a small pool of libpq handles. Each handle keeps the statements it
// prepared; a transaction holds one handle until it ends. Values are sent as text with their
// types left to the server, so a bound value fits whatever column or expression it meets.
#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/writer.hpp"
#include "storage/cancel.hpp"
#include "storage/connection.hpp"
#include "storage/session.hpp"
#include "utils/memory_budget.hpp"

namespace storage {
namespace {

constexpr std::size_t kMaxPreparedPerHandle = 200;
// The server keeps a plan per prepared statement, which grows with the statement's text: the
// kept texts are bounded in bytes too.
constexpr std::size_t kMaxPreparedBytes = 8u << 20;
constexpr std::size_t kMaxPreparedSize = 1u << 20;

// Type identifiers of pg_type that results are converted from.
constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
              kFloat4Oid = 700, kFloat8Oid = 701, kTimestampOid = 1114, kTimestamptzOid = 1184,
              kNumericOid = 1700;

std::string OneLine(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return s;
}

Error ResultError(const PGresult* res, PGconn* conn) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY) : nullptr;
  Error::Code code = Error::Code::kOther;
  std::string msg;
  if (primary) {
    msg = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (state) msg += std::string(" (SQLSTATE ") + state + ")";
  } else {
    msg = OneLine(PQerrorMessage(conn));
    if (msg.empty()) msg = "sql: statement failed";
  }
  if (state && std::strcmp(state, "23505") == 0) code = Error::Code::kConflict;
  if ((state && std::strncmp(state, "08", 2) == 0) || PQstatus(conn) != CONNECTION_OK) {
    code = Error::Code::kConnection;
  }
  return Error(std::move(msg), code);
}

bool Cacheable(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) && word.size() < 8) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
  }
  return word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE" ||
         word == "WITH";
}

// A statement that only reads, judged by its words: it may be cancelled when its request is
// given up. Any word that writes, even inside a literal, makes it run to its end.
bool ReadOnly(std::string_view sql) {
  bool first = true;
  for (std::size_t i = 0; i < sql.size();) {
    if (!std::isalpha(static_cast<unsigned char>(sql[i]))) {
      ++i;
      continue;
    }
    std::string word;
    while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_')) {
      if (word.size() < 8) word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
      ++i;
    }
    if (first && word != "SELECT" && word != "WITH") return false;
    first = false;
    if (word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "MERGE" || word == "INTO" ||
        word == "NEXTVAL" || word == "SETVAL") {
      return false;
    }
  }
  return !first;
}

constexpr std::string_view kInterrupted = "sql: interrupted: the request was given up";
// Bound values below this are not worth a look at the memory claim.
constexpr std::size_t kValueBytesPerPoll = 1u << 20;

// Text of a timestamp as PostgreSQL prints it ("2024-05-01 10:20:30.5+02", "+05:30",
// "+05:30:15"), read as a time; nullopt for forms outside the service's range (BC, infinity).
std::optional<json::Time> ParsePgTime(std::string_view s) {
  if (s.size() < 19 || s.find("BC") != std::string_view::npos) return std::nullopt;
  std::string t(s);
  std::size_t sign = t.find_last_of("+-");
  if (sign != std::string::npos && sign > 10) {
    std::string off = t.substr(sign);
    if (off.size() == 3) {
      t += ":00";
    } else if (off.size() == 9) {
      t.resize(sign + 6);  // seconds of an offset: dropped
    }
  }
  return json::ParseStored(t);
}

// A cell of a result as the service reads it; text stays in the result it points into.
ValueRef ConvertCell(const char* text, int len, Oid type) {
  std::string_view s(text, static_cast<std::size_t>(len));
  switch (type) {
    case kInt8Oid:
    case kInt2Oid:
    case kInt4Oid:
    case kOidOid:
      return ValueRef(static_cast<std::int64_t>(std::strtoll(text, nullptr, 10)));
    case kFloat4Oid:
    case kFloat8Oid:
      return ValueRef(std::strtod(text, nullptr));
    case kNumericOid: {
      if (s.find_first_of(".eEN") == std::string_view::npos) {
        if (auto i = ValueRef(s).AsInt()) return ValueRef(*i);
      }
      return ValueRef(std::strtod(text, nullptr));
    }
    case kBoolOid:
      return ValueRef(len > 0 && text[0] == 't');
    case kTimestampOid:
    case kTimestamptzOid:
      if (auto t = ParsePgTime(s)) return ValueRef(*t);
      return ValueRef(s);
    default:
      return ValueRef(s);
  }
}

std::optional<std::string> ParamText(const ValueRef& v) {
  const ValueRef::Variant& x = v.Get();
  switch (x.index()) {
    case 0: return std::nullopt;
    case 1: return std::to_string(std::get<1>(x));
    case 2: {
      double d = std::get<2>(x);
      if (d != d) return std::string("NaN");
      if (d > 1.7976931348623157e308) return std::string("Infinity");
      if (d < -1.7976931348623157e308) return std::string("-Infinity");
      std::string out;
      json::AppendDouble(out, d);
      return out;
    }
    case 3: return std::string(std::get<3>(x));
    case 4: return std::string(std::get<4>(x) ? "true" : "false");
    default: return json::FormatSQLite(std::get<5>(x));
  }
}

struct PgHandle {
  PGconn* conn = nullptr;
  std::unordered_map<std::string, std::string> prepared;  // SQL text -> statement name
  std::size_t prepared_bytes = 0;                         // the texts of `prepared`
  int next_name = 0;
  // Set once a cancel request was sent for this handle: a cancel that reaches the server after
  // its statement ended could stop the next one, so the pool closes the handle instead of
  // keeping it.
  bool cancel_sent = false;

  ~PgHandle() {
    if (conn) PQfinish(conn);
  }

  using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

  // The result of the statement just sent, waited for while watching the calling thread's
  // request: once that is given up, the server is asked to cancel the statement.
  ResultPtr Await(int sent) {
    if (!sent) return ResultPtr(nullptr, &PQclear);
    while (PQisBusy(conn)) {
      if (!cancel_sent && Cancelled()) {
        if (PGcancel* c = PQgetCancel(conn)) {
          char err[256];
          PQcancel(c, err, sizeof err);
          PQfreeCancel(c);
        }
        cancel_sent = true;
      }
      pollfd p{PQsocket(conn), POLLIN, 0};
      if (poll(&p, 1, cancel_sent ? 1000 : 50) < 0 && errno != EINTR) break;
      if (!PQconsumeInput(conn)) break;
    }
    // One statement gives one result; like PQexec, an error among several is the one kept.
    ResultPtr kept(nullptr, &PQclear);
    while (PGresult* r = PQgetResult(conn)) {
      ResultPtr next(r, &PQclear);
      const ExecStatusType st = PQresultStatus(r);
      if (!kept || (st == PGRES_FATAL_ERROR && PQresultStatus(kept.get()) != PGRES_FATAL_ERROR)) {
        kept = std::move(next);
      }
    }
    return kept;
  }

  ResultPtr RunPrepared(const std::string& sql, const std::vector<const char*>& params,
                        const std::vector<int>& lengths, bool watch, bool* stale) {
    auto it = prepared.find(sql);
    std::string name;
    if (it == prepared.end()) {
      name = "tv" + std::to_string(++next_name);
      std::string text = RewritePlaceholders(sql);
      ResultPtr prep(PQprepare(conn, name.c_str(), text.c_str(), 0, nullptr), &PQclear);
      if (PQresultStatus(prep.get()) != PGRES_COMMAND_OK) return prep;
      it = prepared.emplace(sql, name).first;
      prepared_bytes += sql.size();
    }
    ResultPtr res = watch ? Await(PQsendQueryPrepared(conn, it->second.c_str(), static_cast<int>(params.size()),
                                                      params.data(), lengths.data(), nullptr, 0))
                          : ResultPtr(PQexecPrepared(conn, it->second.c_str(), static_cast<int>(params.size()),
                                                     params.data(), lengths.data(), nullptr, 0),
                                      &PQclear);
    const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
    if (state && std::strcmp(state, "0A000") == 0) {
      // A table or view changed under the prepared statement ("cached plan must not change
      // result type"): drop it so that the caller can prepare it afresh.
      std::string dealloc = "DEALLOCATE " + it->second;
      prepared_bytes -= it->first.size();
      prepared.erase(it);
      if (PQtransactionStatus(conn) != PQTRANS_INERROR) PQclear(PQexec(conn, dealloc.c_str()));
      *stale = true;
    }
    return res;
  }

  Result<std::int64_t> Run(std::string_view sql_view, std::span<const ValueRef> args,
                           RowHandler* rows) {
    // The values are copied twice before they reach the server (their texts here, then the
    // client library's message): a statement of large values asks the request's memory claim
    // for both first.
    std::size_t value_bytes = 0;
    for (const ValueRef& v : args) value_bytes += v.IfText() ? v.IfText()->size() : 0;
    if (value_bytes >= kValueBytesPerPoll) utils::MemoryClaim::PollCurrentAhead(2 * value_bytes);
    std::vector<std::optional<std::string>> texts;
    texts.reserve(args.size());
    for (const ValueRef& v : args) texts.push_back(ParamText(v));
    std::vector<const char*> params(texts.size());
    std::vector<int> lengths(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      params[i] = texts[i] ? texts[i]->c_str() : nullptr;
      lengths[i] = texts[i] ? static_cast<int>(texts[i]->size()) : 0;
    }
    std::string sql(sql_view);
    ResultPtr res(nullptr, &PQclear);
    // Only reads outside a transaction stop with their request: what a client sent before it
    // left is written, and a transaction's statements are its caller's to end; unless the
    // caller's scope says that its writes stop too (its transaction is thrown away then).
    const bool watch = (PQtransactionStatus(conn) == PQTRANS_IDLE && ReadOnly(sql)) ||
                       (WritesStop() && PQtransactionStatus(conn) == PQTRANS_INTRANS);
    if (watch && Cancelled()) return Error(std::string(kInterrupted));
    if (Cacheable(sql) && (prepared.count(sql) || (prepared.size() < kMaxPreparedPerHandle &&
                                                    sql.size() <= kMaxPreparedSize &&
                                                    prepared_bytes + sql.size() <= kMaxPreparedBytes))) {
      bool stale = false;
      res = RunPrepared(sql, params, lengths, watch, &stale);
      if (stale && PQtransactionStatus(conn) != PQTRANS_INERROR) {
        res = RunPrepared(sql, params, lengths, watch, &stale);
      }
    } else if (args.empty()) {
      res.reset(PQexec(conn, sql.c_str()));  // may hold several statements
    } else {
      std::string text = RewritePlaceholders(sql);
      if (watch) {
        res = Await(PQsendQueryParams(conn, text.c_str(), static_cast<int>(params.size()), nullptr,
                                      params.data(), lengths.data(), nullptr, 0));
      } else {
        res.reset(PQexecParams(conn, text.c_str(), static_cast<int>(params.size()), nullptr,
                               params.data(), lengths.data(), nullptr, 0));
      }
    }
    ExecStatusType st = PQresultStatus(res.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY) {
      if (rows) rows->Columns({});
      const char* n = PQcmdTuples(res.get());
      return static_cast<std::int64_t>(n && *n ? std::strtoll(n, nullptr, 10) : 0);
    }
    if (st != PGRES_TUPLES_OK) {
      const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
      if (cancel_sent && state && std::strcmp(state, "57014") == 0) return Error(std::string(kInterrupted));
      return ResultError(res.get(), conn);
    }
    if (rows) {
      int ncols = PQnfields(res.get());
      int nrows = PQntuples(res.get());
      std::vector<std::string_view> names;
      std::vector<Oid> types;
      for (int c = 0; c < ncols; ++c) {
        names.emplace_back(PQfname(res.get(), c));
        types.push_back(PQftype(res.get(), c));
      }
      rows->Columns(names);
      std::vector<ValueRef> cells(static_cast<std::size_t>(ncols));
      for (int r = 0; r < nrows; ++r) {
        for (int c = 0; c < ncols; ++c) {
          const auto i = static_cast<std::size_t>(c);
          cells[i] = PQgetisnull(res.get(), r, c)
                         ? ValueRef()
                         : ConvertCell(PQgetvalue(res.get(), r, c), PQgetlength(res.get(), r, c),
                                       types[i]);
        }
        rows->Row(cells);
      }
    }
    const char* n = PQcmdTuples(res.get());
    return static_cast<std::int64_t>(n && *n ? std::strtoll(n, nullptr, 10) : 0);
  }
};

Result<std::unique_ptr<PgHandle>> Connect(const std::string& conninfo) {
  auto h = std::make_unique<PgHandle>();
  // A server that does not answer must not hold the caller for ever.
  std::string text = conninfo;
  if (text.find("connect_timeout") == std::string::npos) text += " connect_timeout=10";
  h->conn = PQconnectdb(text.c_str());
  if (!h->conn) return Error("sql: out of memory", Error::Code::kConnection);
  if (PQstatus(h->conn) != CONNECTION_OK) {
    return Error(OneLine(PQerrorMessage(h->conn)), Error::Code::kConnection);
  }
  PQsetClientEncoding(h->conn, "UTF8");
  return h;
}

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  PgPool(std::string conninfo, int max) : conninfo_(std::move(conninfo)), max_(max < 1 ? 1 : max) {}

  void AddIdle(std::unique_ptr<PgHandle> h) {
    std::lock_guard lock(mu_);
    ++total_;
    idle_.push_back(std::move(h));
  }

  Result<std::unique_ptr<PgHandle>> Acquire() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return detail::ClosedError();
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
      if (total_ < max_) break;
      cv_.wait(lock);
    }
    ++total_;
    lock.unlock();
    auto h = Connect(conninfo_);
    if (!h) {
      lock.lock();
      --total_;
      cv_.notify_one();
    }
    return h;
  }

  void Release(std::unique_ptr<PgHandle> h) {
    if (h && PQstatus(h->conn) == CONNECTION_OK &&
        PQtransactionStatus(h->conn) != PQTRANS_IDLE) {
      PQclear(PQexec(h->conn, "ROLLBACK"));
    }
    std::lock_guard lock(mu_);
    if (closed_ || !h || PQstatus(h->conn) != CONNECTION_OK || h->cancel_sent) {
      --total_;
      h.reset();
    } else {
      idle_.push_back(std::move(h));
    }
    cv_.notify_one();
  }

  Result<void> Close() {
    std::vector<std::unique_ptr<PgHandle>> drop;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      total_ -= static_cast<int>(idle_.size());
      drop.swap(idle_);
    }
    cv_.notify_all();
    return {};
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::string conninfo_;
  int max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PgHandle>> idle_;
  int total_ = 0;
  bool closed_ = false;
};

class PgSession final : public detail::Session {
 public:
  PgSession(std::shared_ptr<PgPool> pool, std::unique_ptr<PgHandle> h)
      : pool_(std::move(pool)), h_(std::move(h)) {}
  ~PgSession() override { pool_->Release(std::move(h_)); }

  Dialect GetDialect() const override { return Dialect::kPostgres; }
  Result<std::int64_t> ExecRefs(std::string_view sql, std::span<const ValueRef> args) override {
    return h_->Run(sql, args, nullptr);
  }
  Result<void> EachRow(std::string_view sql, std::span<const ValueRef> args,
                 RowHandler& rows) override {
    return utils::StatusOf(h_->Run(sql, args, &rows));
  }
  Result<void> CommitTx() override {
    PgHandle::ResultPtr res(PQexec(h_->conn, "COMMIT"), &PQclear);
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return ResultError(res.get(), h_->conn);
    // COMMIT of a transaction in which a statement failed answers ROLLBACK without an error.
    if (std::strcmp(PQcmdStatus(res.get()), "ROLLBACK") == 0) {
      return Error("sql: transaction rolled back after an earlier failure");
    }
    return {};
  }
  Result<void> RollbackTx() override {
    PgHandle::ResultPtr res(PQexec(h_->conn, "ROLLBACK"), &PQclear);
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return ResultError(res.get(), h_->conn);
    return {};
  }

 private:
  std::shared_ptr<PgPool> pool_;
  std::unique_ptr<PgHandle> h_;
};

class PgConnection final : public Connection {
 public:
  explicit PgConnection(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}
  ~PgConnection() override { (void)pool_->Close(); }

  Dialect GetDialect() const override { return Dialect::kPostgres; }

  Result<std::int64_t> ExecRefs(std::string_view sql, std::span<const ValueRef> args) override {
    return Run(sql, args, nullptr);
  }
  Result<void> EachRow(std::string_view sql, std::span<const ValueRef> args,
                 RowHandler& rows) override {
    return utils::StatusOf(Run(sql, args, &rows));
  }
  Result<Transaction> Begin() override {
    auto h = pool_->Acquire();
    if (!h) return h.error();
    auto session = std::make_unique<PgSession>(pool_, std::move(*h));
    if (auto r = session->ExecAffected("BEGIN", {}); !r) return r.error();
    return Transaction(std::move(session));
  }
  Result<void> Close() override { return pool_->Close(); }
  bool IsClosed() const override { return pool_->Closed(); }

 private:
  Result<std::int64_t> Run(std::string_view sql, std::span<const ValueRef> args,
                           RowHandler* rows) {
    auto h = pool_->Acquire();
    if (!h) return h.error();
    Result<std::int64_t> r = std::int64_t{0};
    try {
      r = (*h)->Run(sql, args, rows);
    } catch (...) {
      // The memory budget's refusal (thrown before anything is sent, or by the rows' reader):
      // the handle goes back to the pool all the same.
      pool_->Release(std::move(*h));
      throw;
    }
    pool_->Release(std::move(*h));
    return r;
  }

  std::shared_ptr<PgPool> pool_;
};

}  // namespace

Result<std::shared_ptr<Connection>> OpenPostgres(const std::string& conninfo, int pool_size) {
  auto first = Connect(conninfo);
  if (!first) return first.error();
  auto pool = std::make_shared<PgPool>(conninfo, pool_size);
  pool->AddIdle(std::move(*first));
  return std::shared_ptr<Connection>(std::make_shared<PgConnection>(std::move(pool)));
}

}  // namespace storage
