/*
 * Builds and runs the SQL behind the record mapper's operations from a table description
 * (TableMeta), for SQLite and PostgreSQL. Each operation checks that the table has a name, picks
 * the stored columns in field order, quotes identifiers and binds values to `?` placeholders
 * through the Executor. Where::AppendTo adds conditions, with their arguments appended in the same
 * order as their placeholders. MigrateTable creates a missing table or adds missing columns. The
 * insert helpers cover single rows with database-numbered keys, size-bounded multi-row inserts,
 * and insert-if-absent in a SQLite form that falls back to a guarded form; the SQLite form uses
 * the text CompleteMeta prepares.
 */
#include "storage/mapper.hpp"

#include <algorithm>
#include <unordered_set>

#include "utils/ascii.hpp"

namespace storage {

// The key test comes first, so a key column gets integer or bigserial whatever its kind: a kInt
// key on PostgreSQL becomes bigserial, not bigint. The uuid type applies only to text fields. The
// final return is reached only for a kind outside the enumerators.
std::string ColumnType(const ColumnMeta& column, Dialect dialect) {
  bool lite = dialect == Dialect::kSQLite;
  if (column.IsPrimaryKey()) return lite ? "integer" : "bigserial";
  if ((column.flags & kUuid) != 0 && column.kind == Kind::kText) return lite ? "text" : "uuid";
  switch (column.kind) {
    case Kind::kInt: return lite ? "integer" : "bigint";
    case Kind::kFloat: return lite ? "real" : "double precision";
    case Kind::kText: return "text";
    case Kind::kBool: return lite ? "numeric" : "boolean";
    case Kind::kTime: return lite ? "datetime" : "timestamptz";
  }
  return "text";
}

// Equalities come before raw clauses, all joined by AND, and arguments are appended after any
// already in `args`. Example: Eq("a",1), Eq("b",NULL), Raw("c > ?",{5}) gives ` WHERE "a" = ? AND
// "b" IS NULL AND (c > ?)` with args [1, 5]. The parentheses keep an OR inside a clause from
// binding to its neighbours.
void Where::AppendTo(std::string& sql, Values& args) const {
  if (Empty()) return;
  sql += " WHERE ";
  bool first = true;
  for (const auto& [column, value] : eq_) {
    if (!first) sql += " AND ";
    first = false;
    sql += QuoteIdent(column);
    if (value.IsNull()) {
      sql += " IS NULL";
    } else {
      sql += " = ?";
      args.push_back(value);
    }
  }
  for (const auto& [clause, values] : raw_) {
    if (!first) sql += " AND ";
    first = false;
    sql += "(" + clause + ")";
    args.insert(args.end(), values.begin(), values.end());
  }
}

namespace detail {

namespace {

// Result-row descriptions carry an empty name, so every write is refused for them here.
Result<void> NeedsTable(const TableMeta& table) {
  if (table.name.empty()) return Error("sql: a result row has no table");
  return {};
}

// Each entry of `cols` must be a valid index into table.columns; names are joined in the order
// given.
std::string ColumnList(const TableMeta& table, const std::vector<std::size_t>& cols) {
  std::string s;
  for (std::size_t k = 0; k < cols.size(); ++k) {
    if (k) s += ", ";
    s += QuoteIdent(table.columns[cols[k]].name);
  }
  return s;
}

// Placeholders(3) gives "(?, ?, ?)" and Placeholders(0) gives "()".
std::string Placeholders(std::size_t n) {
  std::string s = "(";
  for (std::size_t k = 0; k < n; ++k) s += k ? ", ?" : "?";
  s += ")";
  return s;
}

}  // namespace

std::vector<std::size_t> StoredColumns(const TableMeta& table, bool skip_key) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const ColumnMeta& c = table.columns[i];
    if (!c.IsStored()) continue;
    if (skip_key && c.IsPrimaryKey()) continue;
    out.push_back(i);
  }
  return out;
}

Result<void> MigrateTable(Executor& db, const TableMeta& table) {
  if (auto err = NeedsTable(table); !err.ok()) return err;
  const bool lite = db.IsSQLite();
  Result<Rows> existing =
      lite ? db.Query("PRAGMA table_info(" + QuoteIdent(table.name) + ")")
           : db.Query("SELECT column_name AS name FROM information_schema.columns "
                      "WHERE table_schema = current_schema() AND table_name = ?",
                      {table.name});
  if (!existing) return existing.error();

  std::unordered_set<std::string> have;
  int name_col = existing->ColumnIndex("name");
  // When no "name" column comes back, `have` stays empty and the CREATE TABLE IF NOT EXISTS path
  // runs, which does nothing to a table that already exists.
  for (std::size_t r = 0; r < existing->Size() && name_col >= 0; ++r) {
    auto name = existing->At(r, static_cast<std::size_t>(name_col)).AsText();
    // SQLite compares column names without regard to case; PostgreSQL keeps quoted case.
    if (name) have.insert(lite ? utils::AsciiLower(*name) : *name);
  }

  if (have.empty()) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + QuoteIdent(table.name) + " (";
    bool first = true;
    for (const ColumnMeta& c : table.columns) {
      if (!c.IsStored()) continue;
      if (!first) sql += ", ";
      first = false;
      sql += QuoteIdent(c.name) + " " + ColumnType(c, db.GetDialect());
    }
    if (table.primary_key >= 0) {
      sql += ", PRIMARY KEY (" +
             QuoteIdent(table.columns[static_cast<std::size_t>(table.primary_key)].name) + ")";
    }
    sql += ")";
    return db.Exec(sql);
  }

  for (const ColumnMeta& c : table.columns) {
    if (!c.IsStored()) continue;
    // Adds one column per statement and stops at the first failure, leaving earlier additions in
    // place.
    if (have.count(lite ? utils::AsciiLower(c.name) : c.name)) continue;
    // PostgreSQL gets IF NOT EXISTS, so a column added since the names were read is not an error;
    // SQLite's ADD COLUMN has no such clause.
    std::string sql = "ALTER TABLE " + QuoteIdent(table.name) + " ADD COLUMN " +
                      (lite ? "" : "IF NOT EXISTS ") + QuoteIdent(c.name) + " " +
                      ColumnType(c, db.GetDialect());
    if (auto err = db.Exec(sql); !err.ok()) return err;
  }
  return {};
}

Result<std::string> SelectText(const TableMeta& table, std::string_view from, const Where& where,
                               std::string_view order, bool first_only, Values& args) {
  // `from` is quoted as a single identifier, so it must name one view or table. `order` is pasted
  // in unquoted.
  std::string source = from.empty() ? table.name : std::string(from);
  if (source.empty()) return Error("sql: a result row has no table");
  std::string sql = "SELECT * FROM " + QuoteIdent(source);
  where.AppendTo(sql, args);
  if (!order.empty()) {
    sql += " ORDER BY ";
    sql += order;
  } else if (first_only) {
    sql += " ORDER BY " + QuoteIdent(table.OrderColumn());
  }
  if (first_only) sql += " LIMIT 1";
  return sql;
}

// `values` is indexed by column index, so it needs one entry per column of the table. With
// key_is_zero the key is left out, e.g. `INSERT INTO "t" ("name") VALUES (?) RETURNING "id"`, and
// the database numbers the row.
Result<std::int64_t> InsertRow(Executor& db, const TableMeta& table, const Values& values,
                               bool key_is_zero) {
  if (auto err = NeedsTable(table); !err.ok()) return err.error();
  std::vector<std::size_t> cols = StoredColumns(table, key_is_zero);
  std::string sql = "INSERT INTO " + QuoteIdent(table.name);
  Values args;
  args.reserve(cols.size());
  // Happens when the only stored column is a zero key that was skipped.
  if (cols.empty()) {
    sql += " DEFAULT VALUES";
  } else {
    sql += " (" + ColumnList(table, cols) + ") VALUES " + Placeholders(cols.size());
    for (std::size_t i : cols) args.push_back(values[i]);
  }
  if (table.primary_key < 0) {
    auto r = db.ExecAffected(sql, args);
    if (!r) return r.error();
    return std::int64_t{0};
  }
  const std::string key = QuoteIdent(table.columns[static_cast<std::size_t>(table.primary_key)].name);
  sql += " RETURNING " + key;
  auto rows = db.Query(sql, args);
  // The retry happens once, only on PostgreSQL and only for a zero key. If setval fails, the
  // original conflict is what gets returned.
  if (!rows && key_is_zero && !db.IsSQLite() && rows.error().IsConflict()) {
    // The column's sequence knows nothing of identifiers inserted explicitly: move it past
    // the highest one and number the row again. (Inside a transaction the failed statement
    // has already ended it, so the conflict is returned as it is.)
    Result<Rows> bumped = db.Query(
        "SELECT setval(pg_get_serial_sequence(?, ?), (SELECT MAX(" + key + ") FROM " +
            QuoteIdent(table.name) + "))",
        {QuoteIdent(table.name), table.columns[static_cast<std::size_t>(table.primary_key)].name});
    if (bumped) rows = db.Query(sql, args);
  }
  if (!rows) return rows.error();
  // An empty result or a key that is not read as an integer gives 0.
  if (rows->Empty()) return std::int64_t{0};
  return rows->At(0, 0).AsInt().value_or(0);
}

// Example: 5 stored columns and an engine limit of 999 give min(2048, 999) / 5 = 199 rows. A table
// without stored columns counts as one column, and the result is never below 1.
std::size_t RowsPerInsert(const Executor& db, const TableMeta& table) {
  std::size_t cols = StoredColumns(table, false).size();
  std::size_t values = std::min(kInsertValuesPerStatement, db.MaxBoundValues());
  return std::max<std::size_t>(1, values / std::max<std::size_t>(cols, 1));
}

Result<void> InsertRows(Executor& db, const TableMeta& table, std::span<const ValueRef> values,
                  std::size_t rows) {
  // Zero rows succeed before the table is even checked.
  if (rows == 0) return {};
  if (auto err = NeedsTable(table); !err.ok()) return err;
  std::vector<std::size_t> cols = StoredColumns(table, false);
  if (cols.empty()) return Error("sql: table " + table.name + " has no stored column");
  // Both checks run before any statement, so a malformed call writes nothing.
  if (values.size() != rows * cols.size() || rows > RowsPerInsert(db, table)) {
    return Error("sql: a multi-row insert into " + table.name + " got a wrong number of values");
  }
  const std::string one = Placeholders(cols.size());
  std::string sql = "INSERT INTO " + QuoteIdent(table.name) + " (" + ColumnList(table, cols) +
                    ") VALUES ";
  // Each tuple costs its own text plus the ", " separator.
  sql.reserve(sql.size() + rows * (one.size() + 2));
  for (std::size_t k = 0; k < rows; ++k) {
    if (k) sql += ", ";
    sql += one;
  }
  return utils::StatusOf(db.ExecRefs(sql, values));
}

// Called from Table's constructor once the columns are filled. It recomputes `stored` on each
// call. An empty insert text (no name, no key or no stored column) makes InsertIfAbsent take the
// guarded form.
void CompleteMeta(TableMeta& table) {
  table.stored = StoredColumns(table, false);
  table.insert_if_absent_sqlite.clear();
  if (table.name.empty() || table.primary_key < 0 || table.stored.empty()) return;
  // A row holding the key makes the insert do nothing; any other constraint still refuses it.
  // SQLite runs the guarded form of InsertIfAbsent through a temporary table on every call (its
  // SELECT reads the table it inserts into), which was most of a highlight batch's time.
  const ColumnMeta& key = table.columns[static_cast<std::size_t>(table.primary_key)];
  table.insert_if_absent_sqlite = "INSERT INTO " + QuoteIdent(table.name) + " (" +
                                  ColumnList(table, table.stored) + ") VALUES " +
                                  Placeholders(table.stored.size()) + " ON CONFLICT (" +
                                  QuoteIdent(key.name) + ") DO NOTHING";
}

// `stored` must follow table.stored in order and count. Zero affected rows means a row already
// held the key. The missing-constraint case is recognised only by matching the engine's message
// text.
Result<std::optional<bool>> InsertIfAbsentSQLite(Executor& db, const TableMeta& table,
                                                 std::span<const ValueRef> stored) {
  if (table.insert_if_absent_sqlite.empty() || stored.size() != table.stored.size()) {
    return Error("sql: table " + table.name + " has no insert for an absent key");
  }
  auto r = db.ExecRefs(table.insert_if_absent_sqlite, stored);
  if (r) return std::optional<bool>(*r > 0);
  // A file made elsewhere may lack the key constraint, which the clause needs: the guarded
  // form serves it.
  if (r.error().Message().find("ON CONFLICT clause does not match") != std::string::npos) {
    return std::optional<bool>();
  }
  // A refusal by any other constraint is also reported as false, as though the key were taken.
  if (r.error().IsConflict()) return std::optional<bool>(false);
  return r.error();
}

// `values` holds one entry per column. The arguments are the stored columns followed by the key
// again for the check, e.g. `... SELECT CAST(? AS bigint), CAST(? AS text) WHERE NOT EXISTS
// (SELECT 1 FROM "t" WHERE "id" = ?)` with [id, name, id]. The key is cast to bigint because
// bigserial is not a type a value can be cast to.
Result<bool> InsertIfAbsentGuarded(Executor& db, const TableMeta& table, const Values& values) {
  if (auto err = NeedsTable(table); !err.ok()) return err.error();
  if (table.primary_key < 0) return Error("sql: table " + table.name + " has no key");
  const ColumnMeta& key = table.columns[static_cast<std::size_t>(table.primary_key)];
  std::vector<std::size_t> cols = StoredColumns(table, false);
  const bool lite = db.IsSQLite();
  // INSERT ... SELECT with a guard, so that an existing row is never touched whatever
  // constraints the table carries. PostgreSQL needs the value types spelled out here.
  std::string sql = "INSERT INTO " + QuoteIdent(table.name) + " (" + ColumnList(table, cols) +
                    ") SELECT ";
  Values args;
  for (std::size_t k = 0; k < cols.size(); ++k) {
    const ColumnMeta& c = table.columns[cols[k]];
    if (k) sql += ", ";
    if (lite) {
      sql += "?";
    } else {
      std::string type = c.IsPrimaryKey() ? "bigint" : ColumnType(c, db.GetDialect());
      sql += "CAST(? AS " + type + ")";
    }
    args.push_back(values[cols[k]]);
  }
  sql += " WHERE NOT EXISTS (SELECT 1 FROM " + QuoteIdent(table.name) + " WHERE " +
         QuoteIdent(key.name) + " = ?)";
  args.push_back(values[static_cast<std::size_t>(table.primary_key)]);
  auto r = db.ExecAffected(sql, args);
  if (!r) {
    // Another writer took the key between the check and the insert.
    if (r.error().IsConflict()) return false;
    return r.error();
  }
  return *r > 0;
}

// `zero` needs one entry per column. An empty `key` matches any row, so it updates the whole table
// once any row exists. Update arguments are bound before the key's, matching their placeholders.
Result<void> UpsertRow(Executor& db, const TableMeta& table, const Values& values,
                 const std::vector<bool>& zero, const Where& key) {
  if (auto err = NeedsTable(table); !err.ok()) return err;
  std::string probe = "SELECT 1 FROM " + QuoteIdent(table.name);
  Values probe_args;
  key.AppendTo(probe, probe_args);
  probe += " LIMIT 1";
  auto found = db.Query(probe, probe_args);
  if (!found) return found.error();

  if (found->Empty()) {
    // An absent optional key counts as zero, so the database numbers the new row.
    bool key_is_zero = table.primary_key >= 0 &&
                       zero[static_cast<std::size_t>(table.primary_key)];
    return utils::StatusOf(InsertRow(db, table, values, key_is_zero));
  }

  std::string sql = "UPDATE " + QuoteIdent(table.name) + " SET ";
  Values args;
  for (std::size_t i : StoredColumns(table, true)) {
    if (zero[i]) continue;
    if (!args.empty()) sql += ", ";
    sql += QuoteIdent(table.columns[i].name) + " = ?";
    args.push_back(values[i]);
  }
  if (args.empty()) return {};  // nothing to change
  key.AppendTo(sql, args);
  return db.Exec(sql, args);
}

Result<std::int64_t> DeleteRows(Executor& db, const TableMeta& table, const Where& where) {
  if (auto err = NeedsTable(table); !err.ok()) return err.error();
  // An empty Where would match every row, so it is refused instead.
  if (where.Empty()) return Error("sql: refusing to delete without conditions");
  std::string sql = "DELETE FROM " + QuoteIdent(table.name);
  Values args;
  where.AppendTo(sql, args);
  return db.ExecAffected(sql, args);
}

// Indexed by table column, each entry holds the position of the same name among the result's
// columns. Readers skip -1, so fields without a column keep their values.
std::vector<int> ColumnMap(const TableMeta& table, std::span<const std::string_view> names) {
  std::vector<int> map(table.columns.size(), -1);
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    map[i] = ColumnIndex(names, table.columns[i].name);
  }
  return map;
}

std::vector<int> ColumnMap(const TableMeta& table, const Rows& rows) {
  // The views point into rows.Columns() and are only used within this call.
  std::vector<std::string_view> names(rows.Columns().begin(), rows.Columns().end());
  return ColumnMap(table, names);
}

}  // namespace detail
}  // namespace storage
