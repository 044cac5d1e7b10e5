#pragma once
// The record mapper: each record type describes its table once (name, columns in field order
// with kind and flags) and every storage operation is driven by that description. Column
// names are always written double-quoted, so camel-case names keep their case on PostgreSQL.
//
// A record type T provides `static const storage::Table<T>& Schema();` (result rows use an
// empty table name: they can be scanned, not stored).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/time.hpp"
#include "storage/cancel.hpp"
#include "storage/connection.hpp"
#include "storage/result.hpp"
#include "storage/value.hpp"

namespace storage {

enum class Kind { kInt, kFloat, kText, kBool, kTime };

enum ColumnFlag : unsigned {
  kPrimaryKey = 1u,  // the identifier column; the database numbers rows inserted with 0
  kReadOnly = 2u,    // filled from a view or join of that column name; never written, no column
  kUuid = 4u,        // a text field holding a canonical UUID: column type uuid on PostgreSQL
  kNoJSON = 8u,      // kept in the table only: left out of the record's JSON form both ways
};

struct ColumnMeta {
  std::string name;
  std::string json_key;  // the key of the field in the record's JSON form
  std::string api_name;  // the name of the field in the service's API (GraphQL types)
  Kind kind = Kind::kInt;
  bool optional = false;
  unsigned flags = 0;
  bool IsPrimaryKey() const { return (flags & kPrimaryKey) != 0; }
  bool IsStored() const { return (flags & kReadOnly) == 0; }
  bool InJSON() const { return (flags & kNoJSON) == 0; }
};

struct TableMeta {
  std::string name;                 // empty for result rows
  std::vector<ColumnMeta> columns;  // in field order
  int primary_key = -1;             // index into columns, -1 when the table has none

  // The column rows are ordered by when nothing else is asked: the key, else the first column.
  const std::string& OrderColumn() const {
    return columns[primary_key >= 0 ? static_cast<std::size_t>(primary_key) : 0].name;
  }

  // Made once with the table's description, so that a write of one row builds no text: the
  // stored columns in field order, and on SQLite the insert that does nothing when a row holds
  // the key (empty for a table without key or name).
  std::vector<std::size_t> stored;
  std::string insert_if_absent_sqlite;
};

namespace detail {
// Fills the parts of a table's description that are made from its columns.
void CompleteMeta(TableMeta& table);
}  // namespace detail

// Column type created by the migration for a column, per dialect.
std::string ColumnType(const ColumnMeta& column, Dialect dialect);

template <class T>
using FieldPtr =
    std::variant<std::int64_t T::*, double T::*, std::string T::*, bool T::*, json::Time T::*,
                 std::optional<std::int64_t> T::*, std::optional<double> T::*,
                 std::optional<std::string> T::*, std::optional<bool> T::*,
                 std::optional<json::Time> T::*>;

template <class T>
struct Field {
  const char* column;
  FieldPtr<T> member;
  unsigned flags = 0;
  const char* json_key = nullptr;  // when it differs from the column name
  const char* api_name = nullptr;  // when it differs from the JSON key
};

namespace detail {
template <class F>
struct FieldTraits;
template <>
struct FieldTraits<std::int64_t> {
  static constexpr Kind kind = Kind::kInt;
  static std::optional<std::int64_t> From(const ValueRef& v) { return v.AsInt(); }
  static bool IsZero(std::int64_t v) { return v == 0; }
};
template <>
struct FieldTraits<double> {
  static constexpr Kind kind = Kind::kFloat;
  static std::optional<double> From(const ValueRef& v) { return v.AsDouble(); }
  static bool IsZero(double v) { return v == 0; }
};
template <>
struct FieldTraits<std::string> {
  static constexpr Kind kind = Kind::kText;
  static std::optional<std::string> From(const ValueRef& v) { return v.AsText(); }
  static bool IsZero(const std::string& v) { return v.empty(); }
};
template <>
struct FieldTraits<bool> {
  static constexpr Kind kind = Kind::kBool;
  static std::optional<bool> From(const ValueRef& v) { return v.AsBool(); }
  static bool IsZero(bool v) { return !v; }
};
template <>
struct FieldTraits<json::Time> {
  static constexpr Kind kind = Kind::kTime;
  static std::optional<json::Time> From(const ValueRef& v) { return v.AsTime(); }
  static bool IsZero(const json::Time& v) { return v.IsZero(); }
};
template <class X>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
}  // namespace detail

template <class T>
class Table {
 public:
  Table(std::string name, std::initializer_list<Field<T>> fields) : fields_(fields) {
    meta_.name = std::move(name);
    for (const Field<T>& f : fields_) {
      ColumnMeta c;
      c.name = f.column;
      c.json_key = f.json_key ? f.json_key : f.column;
      c.api_name = f.api_name ? f.api_name : c.json_key;
      c.flags = f.flags;
      std::visit(
          [&c](auto ptr) {
            using M = std::remove_cvref_t<decltype(std::declval<T&>().*ptr)>;
            if constexpr (detail::IsOptional<M>::value) {
              c.optional = true;
              c.kind = detail::FieldTraits<typename M::value_type>::kind;
            } else {
              c.kind = detail::FieldTraits<M>::kind;
            }
          },
          f.member);
      if (c.IsPrimaryKey()) meta_.primary_key = static_cast<int>(meta_.columns.size());
      meta_.columns.push_back(std::move(c));
    }
    detail::CompleteMeta(meta_);
  }

  const TableMeta& Meta() const { return meta_; }
  std::size_t Size() const { return fields_.size(); }
  // The member the column is read into, for layers that reach the field without a value.
  const FieldPtr<T>& Member(std::size_t i) const { return fields_[i].member; }

  Value Get(const T& rec, std::size_t i) const { return Value(Ref(rec, i)); }
  // The field borrowed: valid while the record lives and is not changed.
  ValueRef Ref(const T& rec, std::size_t i) const {
    return std::visit([&rec](auto ptr) { return ValueRef(rec.*ptr); }, fields_[i].member);
  }

  // Reads a column value into the field: NULL leaves a plain field unchanged and makes an
  // optional one absent; a value that cannot be read as the field's type leaves it unchanged.
  void Set(T& rec, std::size_t i, const ValueRef& v) const {
    std::visit(
        [&rec, &v](auto ptr) {
          auto& field = rec.*ptr;
          using M = std::remove_cvref_t<decltype(field)>;
          if constexpr (detail::IsOptional<M>::value) {
            if (v.IsNull()) {
              field.reset();
            } else if (field) {
              SetPlain(*field, v);
            } else if (auto x = detail::FieldTraits<typename M::value_type>::From(v)) {
              field = std::move(*x);
            }
          } else {
            if (!v.IsNull()) SetPlain(field, v);
          }
        },
        fields_[i].member);
  }
  void Set(T& rec, std::size_t i, const Value& v) const { Set(rec, i, v.Ref()); }

  // Zero in the mapper's sense: 0, empty text, zero time, false; an optional field is zero
  // only when absent (a present empty text or false is a value to write).
  bool IsZero(const T& rec, std::size_t i) const {
    return std::visit(
        [&rec](auto ptr) {
          const auto& field = rec.*ptr;
          using M = std::remove_cvref_t<decltype(field)>;
          if constexpr (detail::IsOptional<M>::value) {
            return !field.has_value();
          } else {
            return detail::FieldTraits<M>::IsZero(field);
          }
        },
        fields_[i].member);
  }

  std::optional<std::int64_t> Key(const T& rec) const {
    if (meta_.primary_key < 0) return std::nullopt;
    return Ref(rec, static_cast<std::size_t>(meta_.primary_key)).AsInt();
  }
  void SetKey(T& rec, std::int64_t id) const {
    if (meta_.primary_key >= 0) Set(rec, static_cast<std::size_t>(meta_.primary_key), ValueRef(id));
  }

 private:
  template <class F>
  static void SetPlain(F& field, const ValueRef& v) {
    if constexpr (std::is_same_v<F, std::string>) {
      if (const std::string_view* text = v.IfText()) {
        field.assign(*text);  // into the field's own buffer: no temporary
        return;
      }
    }
    if (auto x = detail::FieldTraits<F>::From(v)) field = std::move(*x);
  }

  std::vector<Field<T>> fields_;
  TableMeta meta_;
};

// Conditions of a read, update or delete: equalities on columns (a NULL value means IS NULL)
// and clauses written by our code with `?` placeholders. Never put client text in a clause.
class Where {
 public:
  Where() = default;
  Where(std::initializer_list<std::pair<std::string_view, Value>> equalities) {
    for (const auto& [column, value] : equalities) Eq(std::string(column), value);
  }

  Where& Eq(std::string column, Value value) {
    eq_.emplace_back(std::move(column), std::move(value));
    return *this;
  }
  Where& Raw(std::string clause, Values args = {}) {
    raw_.emplace_back(std::move(clause), std::move(args));
    return *this;
  }
  bool Empty() const { return eq_.empty() && raw_.empty(); }

  // Appends " WHERE ..." (nothing when empty) and the bound values.
  void AppendTo(std::string& sql, Values& args) const;

 private:
  std::vector<std::pair<std::string, Value>> eq_;
  std::vector<std::pair<std::string, Values>> raw_;
};

// --- untyped core (mapper.cpp) ---
namespace detail {
Result<void> MigrateTable(Executor& db, const TableMeta& table);
// The text of a read of the table (or of `from`), its arguments appended to args.
Result<std::string> SelectText(const TableMeta& table, std::string_view from, const Where& where,
                               std::string_view order, bool first_only, Values& args);
// Indexes of the columns that are written, in field order; the key left out when asked.
std::vector<std::size_t> StoredColumns(const TableMeta& table, bool skip_key);
// Inserts one row; `values` holds one value per column of the table (unstored ones ignored).
// A zero key is left out so that the database numbers the row; the key is returned (0 for a
// table without key).
Result<std::int64_t> InsertRow(Executor& db, const TableMeta& table, const Values& values,
                               bool key_is_zero);
// One multi-row insert of `rows` rows that all carry their key (or a table without key):
// `values` holds the stored columns of each row, row after row.
Result<void> InsertRows(Executor& db, const TableMeta& table, std::span<const ValueRef> values,
                  std::size_t rows);
// Bound values per multi-row insert, below both engines' limits. Both compile a statement's
// text before running it, at a cost that grows with its length, and every distinct row count
// is compiled afresh: statements of a few thousand values run as fast per row as the largest
// ones and cost a fraction to compile (a snapshot of 100,000 highlights persists in about
// half the time, on SQLite and PostgreSQL alike).
inline constexpr std::size_t kInsertValuesPerStatement = 2048;
// How many rows one multi-row insert into the table may carry.
std::size_t RowsPerInsert(const Executor& db, const TableMeta& table);
// Insert under the given key unless a row with that key exists; false when it existed. On
// SQLite with the stored columns' values (table.stored) borrowed; nullopt when the
// file's table lacks the key constraint that the statement needs (InsertIfAbsentGuarded serves
// it).
Result<std::optional<bool>> InsertIfAbsentSQLite(Executor& db, const TableMeta& table,
                                                 std::span<const ValueRef> stored);
// The form that needs no constraint: an insert guarded by a look for the key.
Result<bool> InsertIfAbsentGuarded(Executor& db, const TableMeta& table, const Values& values);
Result<void> UpsertRow(Executor& db, const TableMeta& table, const Values& values,
                 const std::vector<bool>& zero, const Where& key);
Result<std::int64_t> DeleteRows(Executor& db, const TableMeta& table, const Where& where);
// For each column of the table, its index among the result's columns (-1 when absent).
std::vector<int> ColumnMap(const TableMeta& table, std::span<const std::string_view> names);
std::vector<int> ColumnMap(const TableMeta& table, const Rows& rows);

// Reads rows straight into records as the engine hands them over, by column name.
template <class T>
class ScanInto final : public RowHandler {
 public:
  explicit ScanInto(std::vector<T>& out) : out_(out) {}
  void Columns(std::span<const std::string_view> names) override {
    out_.clear();  // of several statements, the last one's rows are the result
    map_ = ColumnMap(T::Schema().Meta(), names);
  }
  void Row(std::span<const ValueRef> cells) override {
    const Table<T>& t = T::Schema();
    T& rec = out_.emplace_back();
    for (std::size_t i = 0; i < map_.size(); ++i) {
      if (map_[i] >= 0) t.Set(rec, i, cells[static_cast<std::size_t>(map_[i])]);
    }
  }

 private:
  std::vector<T>& out_;
  std::vector<int> map_;
};
}  // namespace detail

// --- typed operations ---

template <class T>
Result<void> Migrate(Executor& db) {
  return detail::MigrateTable(db, T::Schema().Meta());
}

template <class T>
void ScanRow(const Rows& rows, std::size_t row, const std::vector<int>& map, T& out) {
  const Table<T>& t = T::Schema();
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (map[i] >= 0) t.Set(out, i, rows.At(row, static_cast<std::size_t>(map[i])));
  }
}

// Fills one record from a row by column name: columns the record lacks are ignored, fields
// the row lacks keep their value.
template <class T>
void ScanRow(const Rows& rows, std::size_t row, T& out) {
  ScanRow(rows, row, detail::ColumnMap(T::Schema().Meta(), rows), out);
}

// Raw SQL scanned into records or result rows; `expected_rows` (a hint) spares a large
// result the copies of a growing list.
template <class T>
Result<std::vector<T>> SelectRefs(Executor& db, std::string_view sql,
                                  std::span<const ValueRef> args, std::size_t expected_rows = 0) {
  std::vector<T> out;
  out.reserve(expected_rows);
  detail::ScanInto<T> scan(out);
  if (Result<void> err = db.EachRow(sql, args, scan); !err.ok()) return err.error();
  return out;
}
template <class T>
Result<std::vector<T>> Select(Executor& db, std::string_view sql, const Values& args = {}) {
  std::vector<ValueRef> refs = Refs(args);
  return SelectRefs<T>(db, sql, refs);
}

// Raw SQL, first row into `out` (left as it was when there is no row: not-found error).
template <class T>
Result<void> SelectFirst(Executor& db, T& out, std::string_view sql, const Values& args = {}) {
  auto rows = db.Query(sql, args);
  if (!rows) return rows.error();
  if (rows->Empty()) return NotFoundError();
  ScanRow(*rows, 0, out);
  return {};
}

// The first row matching `where`, ordered by the key (or the first column); `from` names a
// view or table to read instead of the record's own. Fills `out`; not-found leaves it as it was.
template <class T>
Result<void> First(Executor& db, T& out, const Where& where = {}, std::string_view from = {}) {
  Values args;
  auto sql = detail::SelectText(T::Schema().Meta(), from, where, {}, true, args);
  if (!sql) return sql.error();
  return SelectFirst(db, out, *sql, args);
}

template <class T>
Result<T> FindByKey(Executor& db, std::int64_t id, std::string_view from = {}) {
  const TableMeta& m = T::Schema().Meta();
  T out{};
  if (auto err = First(db, out, Where{{m.OrderColumn(), id}}, from); !err.ok()) return std::move(err).error();
  return out;
}

// All rows matching `where`; `order` is an ORDER BY text written by our code (e.g.
// "\"brenkId\" desc"), empty for the database's order.
template <class T>
Result<std::vector<T>> Find(Executor& db, const Where& where = {}, std::string_view order = {},
                            std::string_view from = {}, std::size_t expected_rows = 0) {
  Values args;
  auto sql = detail::SelectText(T::Schema().Meta(), from, where, order, false, args);
  if (!sql) return sql.error();
  std::vector<ValueRef> refs = Refs(args);
  return SelectRefs<T>(db, *sql, refs, expected_rows);
}

template <class T>
Values RowValues(const T& rec) {
  const Table<T>& t = T::Schema();
  Values v;
  v.reserve(t.Size());
  for (std::size_t i = 0; i < t.Size(); ++i) v.push_back(t.Get(rec, i));
  return v;
}

// Conditions from the record's non-zero stored fields.
template <class T>
Where NonZeroWhere(const T& rec) {
  const Table<T>& t = T::Schema();
  Where w;
  for (std::size_t i = 0; i < t.Size(); ++i) {
    const ColumnMeta& c = t.Meta().columns[i];
    if (c.IsStored() && !t.IsZero(rec, i)) w.Eq(c.name, t.Get(rec, i));
  }
  return w;
}

template <class T>
Result<std::int64_t> Count(Executor& db, const Where& where = {}) {
  std::string sql = "SELECT COUNT(*) FROM " + QuoteIdent(T::Schema().Meta().name);
  Values args;
  where.AppendTo(sql, args);
  auto v = db.QueryScalar(sql, args);
  if (!v) return v.error();
  return v->AsInt().value_or(0);
}

// Inserts every stored field. A key of 0 lets the database number the row; the number is
// written back into the record.
template <class T>
Result<void> Insert(Executor& db, T& rec) {
  const Table<T>& t = T::Schema();
  auto key = t.Key(rec);
  bool zero = key && *key == 0;
  auto id = detail::InsertRow(db, t.Meta(), RowValues(rec), zero);
  if (!id) return id.error();
  if (zero) t.SetKey(rec, *id);
  return {};
}

// The most bytes of texts and blobs one multi-row insert binds (one larger value goes alone):
// the engine's client copies every bound value into its message, so a statement of many large
// values would hold them twice more at once.
inline constexpr std::size_t kMaxInsertValueBytes = 64u << 20;

// What a stopped insert gives: the calling thread's request was given up.
inline constexpr std::string_view kInsertStopped = "sql: interrupted: the request was given up";

// Multi-row insert, split into as many statements as the engine's bound-value limit needs (and
// kMaxInsertValueBytes); values are bound straight from the records, one statement's worth at a
// time. Records with key 0 are numbered by the database (their numbers are not written back).
// `stoppable`: before each statement, a request given up (see Cancelled) stops the insert with
// an error; for work whose whole transaction is thrown away then (a conversion into a new
// project).
template <class T>
Result<void> InsertMany(Executor& db, std::span<const T> recs, bool stoppable = false) {
  const Table<T>& t = T::Schema();
  const std::vector<std::size_t> cols = detail::StoredColumns(t.Meta(), false);
  const std::size_t per_statement = detail::RowsPerInsert(db, t.Meta());
  std::vector<ValueRef> chunk;
  chunk.reserve(std::min(per_statement, recs.size()) * cols.size());
  std::size_t rows = 0;
  std::size_t bytes = 0;
  auto flush = [&]() -> Result<void> {
    if (stoppable && Cancelled()) return Error(std::string(kInsertStopped));
    auto err = detail::InsertRows(db, t.Meta(), chunk, rows);
    chunk.clear();
    rows = 0;
    bytes = 0;
    return err;
  };
  for (const T& rec : recs) {
    auto key = t.Key(rec);
    if (key && *key == 0) {
      if (stoppable && Cancelled()) return Error(std::string(kInsertStopped));
      auto id = detail::InsertRow(db, t.Meta(), RowValues(rec), true);
      if (!id) return id.error();
      continue;
    }
    std::size_t row_bytes = 0;
    for (std::size_t i : cols) {
      const ValueRef ref = t.Ref(rec, i);
      row_bytes += ref.IfText() ? ref.IfText()->size() : sizeof(ValueRef);
    }
    if (rows > 0 && bytes + row_bytes > kMaxInsertValueBytes) {
      if (auto err = flush(); !err.ok()) return err;
    }
    for (std::size_t i : cols) chunk.push_back(t.Ref(rec, i));
    bytes += row_bytes;
    if (++rows == per_statement) {
      if (auto err = flush(); !err.ok()) return err;
    }
  }
  if (rows == 0) return {};
  return flush();
}
template <class T>
Result<void> InsertMany(Executor& db, const std::vector<T>& recs, bool stoppable = false) {
  return InsertMany(db, std::span<const T>(recs), stoppable);
}

// Inserts the record under its (non-zero) key unless a row with that key exists already.
// Gives true when inserted, false when the key was taken; never changes an existing row.
template <class T>
Result<bool> InsertIfAbsent(Executor& db, const T& rec) {
  const Table<T>& t = T::Schema();
  const TableMeta& m = t.Meta();
  if (db.IsSQLite() && !m.insert_if_absent_sqlite.empty()) {
    std::vector<ValueRef> refs;
    refs.reserve(m.stored.size());
    for (std::size_t i : m.stored) refs.push_back(t.Ref(rec, i));
    auto inserted = detail::InsertIfAbsentSQLite(db, m, refs);
    if (!inserted) return inserted.error();
    if (*inserted) return **inserted;
  }
  return detail::InsertIfAbsentGuarded(db, m, RowValues(rec));
}

// Upsert keyed by `key`: without a matching row, insert every field; with one, update the
// matching rows with the non-zero fields only (present optional fields always).
template <class T>
Result<void> UpsertWhere(Executor& db, const T& rec, const Where& key) {
  const Table<T>& t = T::Schema();
  std::vector<bool> zero(t.Size());
  for (std::size_t i = 0; i < t.Size(); ++i) zero[i] = t.IsZero(rec, i);
  return detail::UpsertRow(db, t.Meta(), RowValues(rec), zero, key);
}

// Upsert keyed by the record's identifier. An identifier of 0 never touches an existing row:
// the database numbers a new one (written back into the record).
template <class T>
Result<void> Upsert(Executor& db, T& rec) {
  const Table<T>& t = T::Schema();
  auto key = t.Key(rec);
  if (!key) return Error("upsert needs a key: table " + t.Meta().name + " has none");
  if (*key == 0) return Insert(db, rec);
  return UpsertWhere(db, rec, Where{{t.Meta().OrderColumn(), *key}});
}

template <class T>
Result<std::int64_t> Delete(Executor& db, const Where& where) {
  return detail::DeleteRows(db, T::Schema().Meta(), where);
}

template <class T>
Result<void> DeleteByKey(Executor& db, std::int64_t id) {
  return utils::StatusOf(detail::DeleteRows(db, T::Schema().Meta(), Where{{T::Schema().Meta().OrderColumn(), id}}));
}

}  // namespace storage
