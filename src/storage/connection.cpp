/*
 * Executor's convenience calls are built on the two virtual entry points: Query collects rows
 * through Collect, QueryScalar takes the first cell of Query. Transaction owns its pinned session,
 * and a null session means it has ended: every later statement fails, and neither destructor nor
 * move-assignment rolls anything back. The rest builds SQL and libpq text: connection values,
 * quoted identifiers, and `?` placeholders rewritten as PostgreSQL's numbered ones.
 */
#include "storage/connection.hpp"

#include <cctype>

#include "storage/session.hpp"

namespace storage {

namespace {
// Collects the rows of the last statement into a Rows.
class Collect final : public RowHandler {
 public:
  void Columns(std::span<const std::string_view> names) override {
    // A new Rows replaces whatever an earlier statement of the same text collected.
    rows = Rows(std::vector<std::string>(names.begin(), names.end()));
  }
  void Row(std::span<const ValueRef> cells) override {
    std::vector<Value>& row = rows.AddRow();
    row.reserve(cells.size());
    // Each cell becomes a Value held by the row, since the refs are valid only during this call.
    for (const ValueRef& c : cells) row.emplace_back(c);
  }
  Rows rows;
};
}  // namespace

Result<std::int64_t> Executor::ExecAffected(std::string_view sql, const Values& args) {
  // args lives for the whole call, which the borrowed refs rely on.
  std::vector<ValueRef> refs = Refs(args);
  return ExecRefs(sql, refs);
}

Result<Rows> Executor::Query(std::string_view sql, const Values& args) {
  std::vector<ValueRef> refs = Refs(args);
  Collect c;
  // On error, rows already collected are dropped.
  if (Result<void> err = EachRow(sql, refs, c); !err.ok()) return err.error();
  return std::move(c.rows);
}

Result<Value> Executor::QueryScalar(std::string_view sql, const Values& args) {
  auto rows = Query(sql, args);
  if (!rows) return rows.error();
  // Extra rows and columns are ignored; only cell (0, 0) is returned.
  if (rows->Empty() || rows->Columns().empty()) return NotFoundError();
  return rows->At(0, 0);
}

Transaction::Transaction(std::unique_ptr<detail::Session> session)
    : session_(std::move(session)), dialect_(session_->GetDialect()) {}

Transaction::Transaction(Transaction&& other) noexcept
    : session_(std::move(other.session_)), dialect_(other.dialect_) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The transaction this object held is rolled back before it takes the other's; the moved-from
    // session_ is null, so the other's destructor does nothing.
    if (session_) (void)session_->RollbackTx();
    session_ = std::move(other.session_);
    dialect_ = other.dialect_;
  }
  return *this;
}

Transaction::~Transaction() {
  if (session_) (void)session_->RollbackTx();  // nothing to report to from a destructor
}

Result<void> Transaction::Commit() {
  if (!session_) return Error("sql: transaction has already been committed or rolled back");
  Result<void> st = session_->CommitTx();
  // Reset even when the commit fails, so a failed commit is not retried and the destructor does
  // not roll back.
  session_.reset();
  return st;
}

Result<void> Transaction::Rollback() {
  if (!session_) return Error("sql: transaction has already been committed or rolled back");
  Result<void> st = session_->RollbackTx();
  session_.reset();
  return st;
}

// False once the transaction has been committed or rolled back.
bool Transaction::Lost() const { return session_ && session_->Lost(); }

Dialect Transaction::GetDialect() const { return dialect_; }

Result<std::int64_t> Transaction::ExecRefs(std::string_view sql,
                                           std::span<const ValueRef> args) {
  if (!session_) return Error("sql: transaction has already been committed or rolled back");
  return session_->ExecRefs(sql, args);
}

Result<void> Transaction::EachRow(std::string_view sql, std::span<const ValueRef> args,
                            RowHandler& rows) {
  if (!session_) return Error("sql: transaction has already been committed or rolled back");
  return session_->EachRow(sql, args, rows);
}

namespace {
// A value of a libpq connection text. Plain values are written as they are; an empty value
// or one with blanks, quotes or backslashes is single-quoted with escapes, so that no value
// can end early and add keywords of its own (an empty password would otherwise swallow the
// next "dbname=...").
void AppendConnValue(std::string& s, std::string_view v) {
  // For example, abc is written as is, a b becomes 'a b', it's becomes 'it\'s', and an empty value
  // becomes ''.
  bool plain = !v.empty();
  for (char c : v) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '\\') plain = false;
  }
  if (plain) {
    s.append(v);
    return;
  }
  s.push_back('\'');
  for (char c : v) {
    if (c == '\'' || c == '\\') s.push_back('\\');
    s.push_back(c);
  }
  s.push_back('\'');
}
}  // namespace

// Keywords always come in this order, each value passed through AppendConnValue.
std::string PostgresConnectionText(std::string_view host, std::string_view port,
                                   std::string_view user, std::string_view password,
                                   std::string_view dbname, std::string_view sslmode) {
  std::string s;
  s.append("host=");
  AppendConnValue(s, host);
  s.append(" port=");
  AppendConnValue(s, port);
  s.append(" user=");
  AppendConnValue(s, user);
  s.append(" password=");
  AppendConnValue(s, password);
  s.append(" dbname=");
  AppendConnValue(s, dbname);
  s.append(" sslmode=");
  AppendConnValue(s, sslmode);
  return s;
}

std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    // For example, a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {
// Bytes from 0x80 up count as identifier characters, so UTF-8 names before a quote or $ keep them
// from opening an E-string or a dollar quote.
bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}
}  // namespace

// Copies quoted and commented spans whole and numbers every other `?` in order; for example,
// SELECT '?', ? WHERE a = ? becomes SELECT '?', $1 WHERE a = $2.
std::string RewritePlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  std::size_t i = 0;
  const std::size_t len = sql.size();
  while (i < len) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // Strings and quoted identifiers: a doubled quote stays inside; E'...' strings also take
      // backslash escapes.
      bool escapes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                     (i < 2 || !IsIdentChar(sql[i - 2]));
      std::size_t j = i + 1;
      while (j < len) {
        if (escapes && sql[j] == '\\' && j + 1 < len) {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < len && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unterminated quote runs to the end of the text.
      j = j < len ? j + 1 : len;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '-' && i + 1 < len && sql[i + 1] == '-') {
      std::size_t j = sql.find('\n', i);
      // The newline itself is left for the plain-character branch.
      j = j == std::string_view::npos ? len : j;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < len && sql[i + 1] == '*') {
      // Block comments nest, tracked by depth; an unclosed one runs to the end.
      int depth = 1;
      std::size_t j = i + 2;
      while (j < len && depth > 0) {
        if (sql[j] == '/' && j + 1 < len && sql[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (sql[j] == '*' && j + 1 < len && sql[j + 1] == '/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '$' && (i == 0 || !IsIdentChar(sql[i - 1]))) {
      // $tag$ ... $tag$ (tag possibly empty); "$1" and the like are copied as they are.
      std::size_t j = i + 1;
      while (j < len && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
      // $$ and $tag$ open dollar quotes, but a tag starting with a digit does not, so $1$ is
      // copied as plain text.
      bool tag_ok = j < len && sql[j] == '$' &&
                    (j == i + 1 || !std::isdigit(static_cast<unsigned char>(sql[i + 1])));
      if (!tag_ok) {
        out.append(sql.substr(i, j - i));
        i = j;
        continue;
      }
      std::string_view tag = sql.substr(i, j - i + 1);
      std::size_t end = sql.find(tag, j + 1);
      // Without a closing tag the quoted text runs to the end.
      end = end == std::string_view::npos ? len : end + tag.size();
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '?') {
      out.push_back('$');
      out.append(std::to_string(++n));
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace storage
