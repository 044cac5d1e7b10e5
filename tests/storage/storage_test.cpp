/*
 * Tests the storage layer: first pure helpers that need no database (placeholder rewriting,
 * identifier quoting, value conversion, table description), then a fixture run against both SQLite
 * and PostgreSQL. Before each engine test the fixture migrates the Item and Pair tables. The tests
 * go through migration, the record mapper's insert, upsert, find and delete, statement caching,
 * cancellation through CancelScope, transactions and concurrent writers. A last group opens
 * connections directly, to check failures at open and the PostgreSQL connection text.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <set>
#include <thread>

#include "storage/cancel.hpp"
#include "storage/connection.hpp"
#include "storage/mapper.hpp"
#include "storage/test_db.hpp"
#include "support/time.hpp"

namespace {

using storage::Value;
using storage::Values;
using storage::Where;

// A record that exercises every kind of field, with a reserved word as a column name.
struct Item {
  // The primary key, stored as column itemId and carried under the JSON key id. The tests show
  // that a zero key is numbered by the database on insert, while any other value, negative ones
  // included, is stored as given.
  std::int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Note;
  std::optional<bool> Flag;
  std::int64_t Count = 0;
  json::Time When;
  double Ratio = 0;
  std::string Extra;  // read-only: only views deliver it

  // The order of the entries fixes the column order that Migrate creates. Extra is marked
  // read-only, so it is not stored: the table gets seven columns, not eight, and a scan fills
  // Extra only when a result names that column.
  static const storage::Table<Item>& Schema() {
    static const storage::Table<Item> t("tbl_item", {
                                                        {"itemId", &Item::ID, storage::kPrimaryKey, "id"},
                                                        {"name", &Item::Name},
                                                        {"note", &Item::Note},
                                                        {"flag", &Item::Flag},
                                                        {"itemCount", &Item::Count},
                                                        {"timestamp", &Item::When},
                                                        {"ratio", &Item::Ratio},
                                                        {"extra", &Item::Extra, storage::kReadOnly},
                                                    });
    return t;
  }
};

// A record without key, looked up by its text.
struct Pair {
  // No field is marked as key, so the table gets no primary key and duplicate texts are allowed.
  std::string Key;
  std::string Value;
  static const storage::Table<Pair>& Schema() {
    static const storage::Table<Pair> t("tbl_pair", {{"key", &Pair::Key}, {"value", &Pair::Value}});
    return t;
  }
};

using testdb::MakeTime;

// --- placeholders (no database) ---

struct RewriteCase {
  const char* in;
  const char* out;
};

TEST(RewritePlaceholders, SkipsQuotedTextIdentifiersAndComments) {
  const RewriteCase cases[] = {
      {"SELECT ?", "SELECT $1"},
      {"a = ? AND b = ?", "a = $1 AND b = $2"},
      {"x = '?' AND y = ?", "x = '?' AND y = $1"},
      {"x = 'it''s ?' AND y = ?", "x = 'it''s ?' AND y = $1"},
      {"\"col?\" = ?", "\"col?\" = $1"},
      {"\"a\"\"?\" = ?", "\"a\"\"?\" = $1"},
      {"x ~ E'^[+-]?\\'?' AND y = ?", "x ~ E'^[+-]?\\'?' AND y = $1"},
      {"x = ? -- why?\n AND y = ?", "x = $1 -- why?\n AND y = $2"},
      {"/* ? /* ? */ */ x = ?", "/* ? /* ? */ */ x = $1"},
      {"$$ ? $$ || $tag$ ?$ $tag$ || ?", "$$ ? $$ || $tag$ ?$ $tag$ || $1"},
      {"'unterminated ?", "'unterminated ?"},
      {"a$b = ?", "a$b = $1"},
      // A backslash in a plain string is an ordinary character: the string ends at the next
      // quote, and the placeholder after it counts.
      {"x = 'C:\\' AND y = ?", "x = 'C:\\' AND y = $1"},
      {"x = '\\' || '?' || ?", "x = '\\' || '?' || $1"},
      {"x = 'a\\''?' AND y = ?", "x = 'a\\''?' AND y = $1"},
      {"x = 'a\\b?' AND y = ?", "x = 'a\\b?' AND y = $1"},
      {"name = '\\' AND e = ?", "name = '\\' AND e = $1"},
      // Only E'...' takes escapes; an identifier that ends in e before a quote makes none.
      {"x = E'\\\\' AND y = ?", "x = E'\\\\' AND y = $1"},
      {"x = E'\\'?' AND y = ?", "x = E'\\'?' AND y = $1"},
      {"code = type'\\' AND y = ?", "code = type'\\' AND y = $1"},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::RewritePlaceholders(c.in), c.out) << c.in;
}

TEST(QuoteIdent, DoublesInnerQuotes) {
  // The identifier is wrapped in double quotes and each quote inside it is doubled: a"b becomes
  // "a""b".
  EXPECT_EQ(storage::QuoteIdent("brenkId"), "\"brenkId\"");
  EXPECT_EQ(storage::QuoteIdent("a\"b"), "\"a\"\"b\"");
}

TEST(ValueConversion, ReadsAcrossTypes) {
  // AsInt accepts integer text and truncates fractions, so 2.9 and "2.5" both give 2. It gives
  // nullopt for non-numeric text, NULL, and a double such as 1e300 that no int64 holds.
  EXPECT_EQ(Value("42").AsInt(), 42);
  EXPECT_EQ(Value(2.9).AsInt(), 2);
  EXPECT_EQ(Value("2.5").AsInt(), 2);
  EXPECT_EQ(Value("abc").AsInt(), std::nullopt);
  EXPECT_EQ(Value(nullptr).AsInt(), std::nullopt);
  EXPECT_EQ(Value(1e300).AsInt(), std::nullopt);
  // AsBool reads the text t as true and the integer 0 as false, and gives nullopt for text it does
  // not recognise. Going the other way, true reads as the integer 1.
  EXPECT_EQ(Value("t").AsBool(), true);
  EXPECT_EQ(Value(std::int64_t{0}).AsBool(), false);
  EXPECT_EQ(Value("maybe").AsBool(), std::nullopt);
  EXPECT_EQ(Value(true).AsInt(), 1);
}

TEST(TableDescription, KindsFlagsAndColumnTypes) {
  // Meta describes the eight declared fields; primary_key is the index of the key column.
  const storage::TableMeta& m = Item::Schema().Meta();
  ASSERT_EQ(m.columns.size(), 8u);
  EXPECT_EQ(m.primary_key, 0);
  EXPECT_EQ(m.columns[0].json_key, "id");
  // Without an explicit JSON key the column name serves.
  EXPECT_EQ(m.columns[1].json_key, "name");
  EXPECT_TRUE(m.columns[2].optional);
  // Index 7 is Extra, the read-only column that is not stored.
  EXPECT_FALSE(m.columns[7].IsStored());
  using storage::ColumnType;
  using storage::Dialect;
  // Expected column types per engine: the key is integer on SQLite and bigserial on PostgreSQL,
  // the optional flag numeric or boolean, the count integer or bigint, the time datetime or
  // timestamptz.
  const struct {
    std::size_t col;
    const char* lite;
    const char* pg;
  } cases[] = {{0, "integer", "bigserial"}, {1, "text", "text"},       {3, "numeric", "boolean"},
               {4, "integer", "bigint"},    {5, "datetime", "timestamptz"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ColumnType(m.columns[c.col], Dialect::kSQLite), c.lite);
    EXPECT_EQ(ColumnType(m.columns[c.col], Dialect::kPostgres), c.pg);
  }
}

// --- both engines ---

class StorageTest : public testdb::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The base SetUp may skip the engine or fail; migrating then would report failures unrelated
    // to the test.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(storage::Migrate<Item>(Conn()).ok());
    ASSERT_TRUE(storage::Migrate<Pair>(Conn()).ok());
  }

  std::int64_t Rows(const std::string& table) {
    // The table name is quoted, so mixed-case names are used as given.
    auto v = Conn().QueryScalar("SELECT COUNT(*) FROM " + storage::QuoteIdent(table));
    EXPECT_TRUE(v.ok()) << (v ? "" : v.error().Message());
    return v ? v->AsInt().value_or(-1) : -1;
  }

  std::vector<std::string> ColumnsOf(const std::string& table) {
    auto rows = IsSQLite()
                    ? Conn().Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table})
                    : Conn().Query(
                          "SELECT column_name AS name FROM information_schema.columns WHERE "
                          "table_name = ? AND table_schema = current_schema() ORDER BY ordinal_position",
                          {table});
    std::vector<std::string> out;
    // A failed query yields an empty list, which no expected list matches.
    if (!rows) return out;
    for (std::size_t r = 0; r < rows->Size(); ++r) out.push_back(*rows->At(r, 0).AsText());
    return out;
  }
};

TEST_P(StorageTest, MigrationCreatesColumnsInFieldOrderWithKeyAndNothingElse) {
  // Columns come in schema order, extra is missing because it is not stored, and nothing else is
  // added.
  EXPECT_EQ(ColumnsOf("tbl_item"), (std::vector<std::string>{"itemId", "name", "note", "flag",
                                                             "itemCount", "timestamp", "ratio"}));
  if (IsSQLite()) {
    // On SQLite the key column is the only one with pk = 1.
    auto pk = Conn().QueryScalar("SELECT name FROM pragma_table_info('tbl_item') WHERE pk = 1");
    ASSERT_TRUE(pk.ok());
    EXPECT_EQ(pk->AsText(), "itemId");
    auto types = Conn().Query("SELECT type FROM pragma_table_info('tbl_item') ORDER BY cid");
    ASSERT_TRUE(types.ok());
    // Index 3 is flag and index 5 is timestamp.
    EXPECT_EQ(types->At(3, 0).AsText(), "numeric");
    EXPECT_EQ(types->At(5, 0).AsText(), "datetime");
    // Nothing that persists in the file beyond the tables: no indexes, no WAL.
    auto idx = Conn().QueryScalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'");
    EXPECT_EQ(idx->AsInt(), 0);
    // The journal mode must stay delete: WAL would leave side files beside the project file.
    auto mode = Conn().QueryScalar("PRAGMA journal_mode");
    EXPECT_EQ(mode->AsText(), "delete");
  } else {
    auto types = Conn().Query(
        "SELECT data_type FROM information_schema.columns WHERE table_name = 'tbl_item' "
        "ORDER BY ordinal_position");
    ASSERT_TRUE(types.ok());
    // A bigserial column is reported as bigint, with its numbering as a default.
    EXPECT_EQ(types->At(0, 0).AsText(), "bigint");
    EXPECT_EQ(types->At(3, 0).AsText(), "boolean");
    EXPECT_EQ(types->At(5, 0).AsText(), "timestamp with time zone");
    auto pk = Conn().QueryScalar(
        "SELECT COUNT(*) FROM information_schema.table_constraints WHERE table_name = 'tbl_pair' "
        "AND constraint_type = 'PRIMARY KEY'");
    // Pair declares no key, so its table has no primary key constraint.
    EXPECT_EQ(pk->AsInt(), 0);
  }
  // Running it again changes nothing.
  EXPECT_TRUE(storage::Migrate<Item>(Conn()).ok());
}

TEST_P(StorageTest, MigrationAddsMissingColumnsAndKeepsRowsAndForeignColumns) {
  // The older table already holds a row and a column, legacy, that no schema names.
  std::string create = IsSQLite()
      ? "CREATE TABLE tbl_old (\"itemId\" integer, name text, legacy text, PRIMARY KEY (\"itemId\"))"
      : "CREATE TABLE tbl_old (\"itemId\" bigserial, name text, legacy text, PRIMARY KEY (\"itemId\"))";
  ASSERT_TRUE(Conn().Exec(create).ok());
  ASSERT_TRUE(Conn().Exec("INSERT INTO tbl_old (\"itemId\", name, legacy) VALUES (5, 'kept', 'x')").ok());

  // Old reuses Item's fields but declares only four columns, two of which the old table lacks.
  struct Old : Item {
    static const storage::Table<Old>& Schema() {
      static const storage::Table<Old> t("tbl_old", {{"itemId", &Old::ID, storage::kPrimaryKey},
                                                     {"name", &Old::Name},
                                                     {"note", &Old::Note},
                                                     {"itemCount", &Old::Count}});
      return t;
    }
  };
  // Migration adds only the missing columns, after the existing ones, and keeps legacy and the
  // row's values.
  ASSERT_TRUE(storage::Migrate<Old>(Conn()).ok());
  EXPECT_EQ(ColumnsOf("tbl_old"),
            (std::vector<std::string>{"itemId", "name", "legacy", "note", "itemCount"}));
  auto row = storage::FindByKey<Old>(Conn(), 5);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Name, "kept");
  // The added note column is NULL in the old row, which reads back as an absent optional.
  EXPECT_FALSE(row->Note.has_value());
  auto legacy = Conn().QueryScalar("SELECT legacy FROM tbl_old");
  EXPECT_EQ(legacy->AsText(), "x");
}

// Insert writes the numbered key back into the record.
TEST_P(StorageTest, InsertNumbersZeroKeysAndKeepsGivenOnes) {
  Item a;
  a.Name = "a";
  ASSERT_TRUE(storage::Insert(Conn(), a).ok());
  EXPECT_GT(a.ID, 0);
  Item neg;
  // Only a zero key is numbered: -4 is stored as given and found again by it.
  neg.ID = -4;
  neg.Name = "negative";
  ASSERT_TRUE(storage::Insert(Conn(), neg).ok());
  EXPECT_EQ(neg.ID, -4);
  auto back = storage::FindByKey<Item>(Conn(), -4);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Name, "negative");

  // The same key again is a conflict, not an overwrite.
  Item dup = neg;
  dup.Name = "other";
  auto err = storage::Insert(Conn(), dup);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error().IsConflict()) << err.error().Message();
  EXPECT_EQ(storage::FindByKey<Item>(Conn(), -4)->Name, "negative");
}

// Rows 1 and 2 are inserted with explicit keys, and both engines are expected to number the next
// zero-key insert as 3. The numbering must therefore move past keys it did not hand out, or the
// next insert would collide with row 1.
TEST_P(StorageTest, NumberingAfterExplicitKeysSkipsThem) {
  std::vector<Item> given(2);
  given[0].ID = 1;
  given[1].ID = 2;
  ASSERT_TRUE(storage::InsertMany(Conn(), given).ok());
  Item numbered;
  numbered.Name = "numbered";
  ASSERT_TRUE(storage::Insert(Conn(), numbered).ok());
  EXPECT_EQ(numbered.ID, 3);
  // Fields not set on the inserted record are stored as zero values, so row 1 has an empty name.
  EXPECT_EQ(storage::FindByKey<Item>(Conn(), 1)->Name, "");
}

TEST_P(StorageTest, FirstReportsNotFoundAndLeavesRecord) {
  Item it;
  it.Name = "untouched";
  // First with no match reports not-found with that exact message and leaves every field of the
  // record as it was.
  auto err = storage::First(Conn(), it, Where{{"itemId", 99}});
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error().IsNotFound());
  EXPECT_EQ(err.error().Message(), "record not found");
  EXPECT_EQ(it.Name, "untouched");
  // FindByKey also fails with not-found, which StatusOf carries over to a status.
  EXPECT_TRUE(storage::IsNotFound(utils::StatusOf(storage::FindByKey<Item>(Conn(), 1))));
}

TEST_P(StorageTest, UpsertWritesOnlyNonZeroFieldsOfPresentRows) {
  Item it;
  it.ID = 10;
  it.Name = "first";
  it.Note = "note";
  it.Flag = true;
  it.Count = 3;
  it.When = MakeTime(1700000000);
  it.Ratio = 0.5;
  it.Extra = "never stored";
  // The row is absent, so Upsert inserts it with every stored field. Extra is dropped, since it is
  // not stored.
  ASSERT_TRUE(storage::Upsert(Conn(), it).ok());  // absent: inserted with every field

  struct Case {
    const char* what;
    Item change;
    Item expect;
  };
  // base is the stored row as expected: Extra never comes back from the table.
  Item base = it;
  base.Extra.clear();

  // Every non-key field is at its zero value: empty text, 0, the zero time, absent optionals.
  // Upsert writes none of them, so the stored row stays as it is.
  Item zeros;  // empty text, 0, zero time, absent optionals: nothing changes
  zeros.ID = 10;

  // Present optionals count as set even when empty or false, so they are written and replace
  // "note" and true.
  Item present_empty;  // present optional text "" and false are written
  present_empty.ID = 10;
  present_empty.Note = "";
  present_empty.Flag = false;
  Item expect_empty = base;
  expect_empty.Note = "";
  expect_empty.Flag = false;

  Item values;
  values.ID = 10;
  values.Name = "second";
  values.Count = 7;
  // The cases run in order on the same row, so each expectation starts from the previous one: the
  // values case keeps the empty note and false flag.
  Item expect_values = expect_empty;
  expect_values.Name = "second";
  expect_values.Count = 7;

  const Case cases[] = {{"zero fields keep", zeros, base},
                        {"present optionals write", present_empty, expect_empty},
                        {"non-zero fields write", values, expect_values}};
  for (const Case& c : cases) {
    Item change = c.change;
    ASSERT_TRUE(storage::Upsert(Conn(), change).ok()) << c.what;
    auto got = storage::FindByKey<Item>(Conn(), 10);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(got->Name, c.expect.Name) << c.what;
    EXPECT_EQ(got->Note, c.expect.Note) << c.what;
    EXPECT_EQ(got->Flag, c.expect.Flag) << c.what;
    EXPECT_EQ(got->Count, c.expect.Count) << c.what;
    EXPECT_EQ(got->When, c.expect.When) << c.what;
    EXPECT_EQ(got->Ratio, c.expect.Ratio) << c.what;
    EXPECT_EQ(got->Extra, "") << c.what;
  }
  // Every upsert hit key 10, so exactly one row exists.
  EXPECT_EQ(Rows("tbl_item"), 1);
}

TEST_P(StorageTest, UpsertWithZeroKeyNeverTouchesExistingRows) {
  Item first;
  first.Name = "existing";
  ASSERT_TRUE(storage::Insert(Conn(), first).ok());
  Item zero;
  zero.Name = "new";
  // A zero key never matches an existing row: Upsert inserts a new row and writes its numbered key
  // into zero.
  ASSERT_TRUE(storage::Upsert(Conn(), zero).ok());
  EXPECT_NE(zero.ID, first.ID);
  EXPECT_EQ(storage::FindByKey<Item>(Conn(), first.ID)->Name, "existing");
  EXPECT_EQ(Rows("tbl_item"), 2);
}

TEST_P(StorageTest, TableWithoutKeyAcceptsDuplicateKeysAndUpsertsByText) {
  // Two rows with the same key text are both stored, since the table has no key.
  ASSERT_TRUE(storage::InsertMany(Conn(), std::vector<Pair>{{"lang", "en"}, {"lang", "de"}}).ok());
  EXPECT_EQ(Rows("tbl_pair"), 2);
  // UpsertWhere updates every row that matches the condition, so both lang rows become fr.
  ASSERT_TRUE(storage::UpsertWhere(Conn(), Pair{"lang", "fr"}, Where{{"key", "lang"}}).ok());
  auto all = storage::Find<Pair>(Conn(), Where{{"key", "lang"}});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  for (const Pair& p : *all) EXPECT_EQ(p.Value, "fr");
  // With no row matching, UpsertWhere inserts the record.
  ASSERT_TRUE(storage::UpsertWhere(Conn(), Pair{"theme", "dark"}, Where{{"key", "theme"}}).ok());
  Pair first;
  ASSERT_TRUE(storage::First(Conn(), first, Where{{"key", "theme"}}).ok());
  EXPECT_EQ(first.Value, "dark");
}

// An insert-if-absent never touches the row that holds the key and never adds a second one,
// whether the table carries the key constraint or was made elsewhere without it; a row that
// another constraint refuses is an error, not a taken key.
TEST_P(StorageTest, InsertIfAbsentKeepsTheRowHoldingTheKey) {
  // A table type with a numbered key, used only here; each case creates its table by hand.
  struct Loose {
    std::int64_t ID = 0;
    std::string Name;
    static const storage::Table<Loose>& Schema() {
      static const storage::Table<Loose> t("tbl_loose", {{"looseId", &Loose::ID, storage::kPrimaryKey, "id"},
                                                         {"name", &Loose::Name}});
      return t;
    }
  };
  const std::string keyed = IsSQLite() ? "\"looseId\" integer PRIMARY KEY" : "\"looseId\" bigint PRIMARY KEY";
  struct Case {
    std::string what, columns;
  };
  // The CHECK makes a row named refused fail for a reason other than a taken key. The second case
  // has no constraint on the key, so detecting an existing key cannot rest on a conflict error.
  const Case cases[] = {
      {"with the key constraint", keyed + ", name text CHECK (name <> 'refused')"},
      {"without any constraint on the key", "\"looseId\" bigint, name text CHECK (name <> 'refused')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Conn().Exec("DROP TABLE IF EXISTS tbl_loose").ok());
    ASSERT_TRUE(Conn().Exec("CREATE TABLE tbl_loose (" + c.columns + ")").ok());
    // The result is true when the row was inserted and false when the key was already held.
    auto first = storage::InsertIfAbsent(Conn(), Loose{5, "first"});
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_TRUE(*first);
    // Key 5 is taken: nothing is written, so the stored name stays first.
    auto again = storage::InsertIfAbsent(Conn(), Loose{5, "second"});
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_FALSE(*again);
    // A refusal by the CHECK must surface as an error, not as false.
    auto refused = storage::InsertIfAbsent(Conn(), Loose{6, "refused"});
    EXPECT_FALSE(refused.ok());
    auto other = storage::InsertIfAbsent(Conn(), Loose{7, "other"});
    ASSERT_TRUE(other.ok()) << other.error().Message();
    EXPECT_TRUE(*other);
    // Ordered by key, only rows 5 and 7 exist: the duplicate and the refused row left nothing.
    auto rows = storage::Find<Loose>(Conn(), {}, "\"looseId\"");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].ID, 5);
    EXPECT_EQ((*rows)[0].Name, "first");
    EXPECT_EQ((*rows)[1].ID, 7);
    // Inside a transaction too; on SQLite the transaction goes on after the refused row (on
    // PostgreSQL a refused statement ends it: the batches run their items under savepoints).
    if (!IsSQLite()) continue;
    auto tx = Conn().Begin();
    ASSERT_TRUE(tx.ok());
    // Within one transaction, key 7 reads as taken, the refused row fails, and key 9 is still
    // inserted after the failure. After the commit the table holds rows 5, 7 and 9.
    auto inside = storage::InsertIfAbsent(*tx, Loose{7, "inside"});
    ASSERT_TRUE(inside.ok()) << inside.error().Message();
    EXPECT_FALSE(*inside);
    EXPECT_FALSE(storage::InsertIfAbsent(*tx, Loose{8, "refused"}).ok());
    ASSERT_TRUE(storage::InsertIfAbsent(*tx, Loose{9, "ninth"}).ok());
    ASSERT_TRUE(tx->Commit().ok());
    EXPECT_EQ(Rows("tbl_loose"), 3);
  }
}

TEST_P(StorageTest, MultiRowInsertSplitsAtTheBoundValueLimit) {
  // Each stored column binds one value per row, so a statement holds at most MaxBoundValues / 7
  // rows. With a limit of 700, that is 100 rows, and n = 203 splits into statements of 100, 100
  // and 3 rows.
  const std::size_t per_statement = Conn().MaxBoundValues() / 7;  // seven stored columns
  const std::size_t n = 2 * per_statement + 3;
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    items[i].ID = static_cast<std::int64_t>(i + 1);
    items[i].Name = "item " + std::to_string(i + 1);
    items[i].Count = static_cast<std::int64_t>(i);
    // Odd indices get a note, even ones keep it absent.
    if (i % 2) items[i].Note = "odd";
  }
  auto tx = Conn().Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(storage::InsertMany(*tx, items).ok());
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(Rows("tbl_item"), static_cast<std::int64_t>(n));
  auto last = storage::FindByKey<Item>(Conn(), static_cast<std::int64_t>(n));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->Name, "item " + std::to_string(n));
  // The last record has index n - 1, and its note is present exactly when that index is odd.
  EXPECT_EQ(last->Note.has_value(), (n - 1) % 2 == 1);
  auto odd = storage::Count<Item>(Conn(), Where{{"note", "odd"}});
  // Indices 0 to n - 1 contain n / 2 odd ones: for n = 203 that is 101.
  EXPECT_EQ(*odd, static_cast<std::int64_t>(n / 2));  // indices 1, 3, ...
}

TEST_P(StorageTest, MultiRowInsertNumbersRowsWithZeroKey) {
  // Explicit and zero keys mixed in one batch. The zero-key row gets a numbered key and the
  // explicit ones keep 100 and 101.
  std::vector<Item> items(3);
  items[0].ID = 100;
  items[1].Name = "numbered";
  items[2].ID = 101;
  ASSERT_TRUE(storage::InsertMany(Conn(), items).ok());
  EXPECT_EQ(Rows("tbl_item"), 3);
  auto numbered = storage::Find<Item>(Conn(), Where{{"name", "numbered"}});
  ASSERT_EQ(numbered->size(), 1u);
  EXPECT_NE((*numbered)[0].ID, 0);
}

// A statement run before is run again after another handle rebuilt its table with other
// columns in another order: the rows come with the new columns under their own names, on the
// handle that ran it before and on the one that changed the table.
TEST_P(StorageTest, RepeatedStatementSeesTheTableAsItIsNow) {
  // A second connection to the same database, which changes the table behind the first one's back.
  auto other = db_->Open();
  ASSERT_TRUE(other.ok()) << other.error().Message();
  ASSERT_TRUE(Conn().Exec("CREATE TABLE reshaped (a integer, b text, c text)").ok());
  ASSERT_TRUE(Conn().Exec("INSERT INTO reshaped VALUES (1, 'bee', 'sea')").ok());
  const std::string select = "SELECT * FROM reshaped";
  // Running the select twice before the change gives the handle a chance to keep the statement, so
  // that keeping it is what the later check tests.
  for (int round = 0; round < 2; ++round) {
    auto rows = Conn().Query(select);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"a", "b", "c"}));
  }
  ASSERT_TRUE((*other)->Exec("DROP TABLE reshaped").ok());
  ASSERT_TRUE((*other)->Exec("CREATE TABLE reshaped (c text, a integer)").ok());
  ASSERT_TRUE((*other)->Exec("INSERT INTO reshaped VALUES ('new sea', 2)").ok());
  // Both handles must now report the new columns in the new order, and the dropped column b must
  // be absent, so Get returns nullptr.
  for (storage::Executor* db : {static_cast<storage::Executor*>(&Conn()), static_cast<storage::Executor*>(other->get())}) {
    auto rows = db->Query(select);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"c", "a"}));
    ASSERT_EQ(rows->Size(), 1u);
    EXPECT_EQ(rows->Get(0, "c")->AsText(), "new sea");
    EXPECT_EQ(rows->Get(0, "a")->AsInt(), 2);
    EXPECT_EQ(rows->Get(0, "b"), nullptr);
  }
  (void)(*other)->Close();
}

// Statements whose text holds a long list of literals take megabytes each once prepared: the
// statements a handle keeps are bounded in bytes, not only in number (a client sending a new
// list each time once filled memory for good).
TEST_P(StorageTest, KeptStatementsAreBoundedInBytes) {
  std::string list;
  // Forty thousand literals make each statement text long.
  for (int i = 0; i < 40000; ++i) list += std::to_string(i * 7) + ",";
  const sqlite3_int64 before = sqlite3_memory_used();
  for (int round = 0; round < 60; ++round) {
    // Each round ends the list with a different literal, -round, so all 60 texts differ and none
    // can reuse a kept statement. The list holds 7 (i = 1), so the count is always 1.
    std::string sql = "SELECT COUNT(*) FROM (SELECT 7 AS v) AS t WHERE v IN (" + list + std::to_string(-round) + ")";
    auto n = Conn().QueryScalar(sql);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(n->AsInt(), 1);
  }
  // SQLite's heap may grow by less than 24 MiB over the rounds. On PostgreSQL the texts of the
  // statements still prepared must total less than 12 MiB.
  if (IsSQLite()) {
    EXPECT_LT(sqlite3_memory_used() - before, 24 << 20);
  } else {
    auto kept = Conn().QueryScalar("SELECT COALESCE(SUM(LENGTH(statement)), 0) FROM pg_prepared_statements");
    ASSERT_TRUE(kept.ok()) << kept.error().Message();
    EXPECT_LT(*kept->AsInt(), 12 << 20);
  }
  // Short statements are still kept and found again.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(Conn().QueryScalar("SELECT 41 + 1")->AsInt(), 42);
}

// A request whose client has gone stops its statements (a long one kept a core busy for
// minutes). On a project file that includes its writes: the engine undoes them, and a write
// left to run could run for ever and hold the file's write lock. On PostgreSQL a write runs to
// its end. Statements outside the request, or before the flag is set, are not touched.
TEST_P(StorageTest, StatementsOfAGivenUpRequestStop) {
  // A recursive count up to two billion, long enough that it only ends early when it is stopped.
  const std::string endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) SELECT COUNT(*) FROM c";
  std::atomic<bool> gone{false};
  ASSERT_TRUE(Conn().Exec("CREATE TABLE kept (x integer)").ok());
  {
    // While the scope holds the flag, statements run normally until the flag is set.
    storage::CancelScope scope(&gone);
    EXPECT_EQ(Conn().QueryScalar("SELECT 6 * 7")->AsInt(), 42);
    gone = true;
    // With the flag already set, the read fails, and its message names an interrupt.
    auto n = Conn().QueryScalar(endless);
    ASSERT_FALSE(n.ok()) << "the read ran to its end";
    EXPECT_NE(n.error().Message().find("interrupt"), std::string::npos) << n.error().Message();
    // Twenty thousand rows into kept: stopped and undone on SQLite, run to its end on PostgreSQL.
    auto written = Conn().Exec(
        "INSERT INTO kept WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
        "SELECT x FROM c");
    if (IsSQLite()) {
      ASSERT_FALSE(written.ok()) << "the write ran to its end";
      EXPECT_NE(written.error().Message().find("interrupt"), std::string::npos) << written.error().Message();
    } else {
      ASSERT_TRUE(written.ok()) << written.error().Message();
    }
    {
      // A scope without a flag leaves the request's flag watched, so the endless read still fails.
      storage::CancelScope inner(nullptr);  // a scope without a flag keeps the request's
      EXPECT_FALSE(Conn().QueryScalar(endless).ok());
    }
  }
  // After the scopes, SQLite holds no row of the stopped write, while PostgreSQL holds all 20000.
  EXPECT_EQ(Conn().QueryScalar("SELECT COUNT(*) FROM kept")->AsInt(), IsSQLite() ? 0 : 20000);
  // Without a scope nothing is watched.
  EXPECT_EQ(Conn().QueryScalar("SELECT COUNT(*) FROM (SELECT 1 UNION ALL SELECT 2) AS two")->AsInt(), 2);
}

// A project file's write that runs when its request is given up (a long insert, in a
// transaction or alone) stops: nothing of it stays, not even what the transaction wrote
// before, and the file's write lock is free for the next writer of another connection.
TEST_P(StorageTest, AWriteRunningWhenItsRequestIsGivenUpStopsAndLeavesNothing) {
  if (!IsSQLite()) GTEST_SKIP() << "a write on PostgreSQL runs to its end";
  ASSERT_TRUE(Conn().Exec("CREATE TABLE endless (x integer)").ok());
  // Tens of seconds of writing: ends by itself only where writes do not stop.
  const std::string insert =
      "INSERT INTO endless WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000000) "
      "SELECT x FROM c";
  // The same long insert runs once alone and once after a first insert in a transaction. The flag
  // is set 200 ms after the write starts.
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "alone");
    std::atomic<bool> gone{false};
    std::thread leaver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      gone = true;
    });
    storage::Result<void> written;
    bool lost = false;
    {
      storage::CancelScope scope(&gone);
      if (in_transaction) {
        auto tx = Conn().Begin();
        ASSERT_TRUE(tx.ok()) << tx.error().Message();
        ASSERT_TRUE(tx->Exec("INSERT INTO endless VALUES (-1)").ok());
        written = tx->Exec(insert);
        // Lost is read while the transaction object still exists; a stopped write inside a
        // transaction must leave it lost.
        lost = tx->Lost();
      } else {
        written = Conn().Exec(insert);
      }
    }
    leaver.join();
    ASSERT_FALSE(written.ok()) << "the write ended by itself";
    EXPECT_NE(written.error().Message().find("interrupt"), std::string::npos) << written.error().Message();
    if (in_transaction) {
      EXPECT_TRUE(lost) << "the transaction is still open";
    }
    // A fresh connection sees no rows, not even the -1 written earlier in the transaction, and can
    // write at once, so the write lock was released. The table is emptied for the next round.
    auto other = db_->Open();
    ASSERT_TRUE(other.ok()) << other.error().Message();
    EXPECT_EQ((*other)->QueryScalar("SELECT COUNT(*) FROM endless")->AsInt(), 0);
    auto next = (*other)->Exec("INSERT INTO endless VALUES (7)");
    ASSERT_TRUE(next.ok()) << next.error().Message();
    ASSERT_TRUE((*other)->Exec("DELETE FROM endless").ok());
    (void)(*other)->Close();
  }
}

// A request given up while its read runs (the client left after it was sent) stops that read,
// with a bound value too, and the connection serves the next statements.
TEST_P(StorageTest, AReadRunningWhenItsRequestIsGivenUpStops) {
  // The limit is a bound value, so the stop must work for a statement with parameters too.
  const std::string endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) SELECT COUNT(*) FROM c";
  // Three rounds rerun the same statement, which must still run and stop after earlier interrupts.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> gone{false};
    std::thread leaver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      gone = true;
    });
    // The lambda ends the scope as soon as the query returns, before the thread is joined.
    auto n = [&] {
      storage::CancelScope scope(&gone);
      return Conn().QueryScalar(endless, {Value(2000000000)});
    }();
    leaver.join();
    ASSERT_FALSE(n.ok()) << "the read ran to its end";
    EXPECT_NE(n.error().Message().find("interrupt"), std::string::npos) << n.error().Message();
    auto after = Conn().QueryScalar("SELECT ? * 7", {Value(6)});
    ASSERT_TRUE(after.ok()) << after.error().Message();
    EXPECT_EQ(after->AsInt(), 42);
  }
}

TEST_P(StorageTest, QuestionMarksInsideQuotesAreNotPlaceholders) {
  // Only the bare ? takes the one bound value; the ones in quotes and in the quoted alias stay
  // text.
  auto rows = Conn().Query("SELECT '?' AS \"q?\", ? AS p, 'it''s ?' AS s", {Value(5)});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(rows->Get(0, "q?")->AsText(), "?");
  EXPECT_EQ(rows->Get(0, "p")->AsInt(), 5);
  EXPECT_EQ(rows->Get(0, "s")->AsText(), "it's ?");
}

// The same texts reach the engine: a backslash at the end of a plain string must not hide
// the placeholder after it, on PostgreSQL as on SQLite.
TEST_P(StorageTest, BackslashInAPlainStringKeepsThePlaceholdersAfterIt) {
  // In SQL the first string is C:\, which ends at the next quote. The string 'a\''?' is a\'?, with
  // the doubled quote as the only escape. That leaves two real placeholders, for 7 and x.
  auto rows = Conn().Query("SELECT 'C:\\' AS path, ? AS p, 'a\\''?' AS s, ? AS q", {Value(7), Value("x")});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(rows->Get(0, "path")->AsText(), "C:\\");
  EXPECT_EQ(rows->Get(0, "p")->AsInt(), 7);
  EXPECT_EQ(rows->Get(0, "s")->AsText(), "a\\'?");
  EXPECT_EQ(rows->Get(0, "q")->AsText(), "x");
}

TEST_P(StorageTest, WrongNumberOfArgumentsIsAnError) {
  // Too few arguments for the placeholders is an error, as is a statement on a table that does not
  // exist.
  EXPECT_FALSE(Conn().Exec("SELECT ?, ?", {Value(1)}).ok());
  EXPECT_FALSE(Conn().Exec("SELECT nonsense FROM nowhere").ok());
}

// An explicit rollback and a transaction dropped without commit both leave no row. WithTransaction
// rolls back when its callback fails and commits when it succeeds, so the table holds only row 4.
TEST_P(StorageTest, RolledBackTransactionsLeaveNothing) {
  {
    auto tx = Conn().Begin();
    ASSERT_TRUE(tx.ok());
    Item it;
    it.ID = 1;
    ASSERT_TRUE(storage::Insert(*tx, it).ok());
    ASSERT_TRUE(tx->Rollback().ok());
  }
  {
    auto tx = Conn().Begin();  // dropped without commit
    ASSERT_TRUE(tx.ok());
    Item it;
    it.ID = 2;
    ASSERT_TRUE(storage::Insert(*tx, it).ok());
  }
  auto failed = storage::WithTransaction(Conn(), [](storage::Executor& db) -> storage::Result<void> {
    Item it;
    it.ID = 3;
    if (auto err = storage::Insert(db, it); !err.ok()) return err;
    return storage::Insert(db, it);  // same key: fails, so the first insert goes too
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(Rows("tbl_item"), 0);

  auto ok = storage::WithTransaction(Conn(), [](storage::Executor& db) {
    Item it;
    it.ID = 4;
    return storage::Insert(db, it);
  });
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(Rows("tbl_item"), 1);
}

TEST_P(StorageTest, CommitAfterAFailedStatementIsAnError) {
  auto tx = Conn().Begin();
  ASSERT_TRUE(tx.ok());
  Item it;
  it.ID = 1;
  ASSERT_TRUE(storage::Insert(*tx, it).ok());
  EXPECT_FALSE(storage::Insert(*tx, it).ok());  // duplicate
  // After a failed statement the engines differ: SQLite commits what came before, while PostgreSQL
  // refuses the commit and keeps nothing.
  if (IsSQLite()) {
    // SQLite keeps the transaction usable after a failed statement.
    EXPECT_TRUE(tx->Commit().ok());
    EXPECT_EQ(Rows("tbl_item"), 1);
  } else {
    EXPECT_FALSE(tx->Commit().ok());
    EXPECT_EQ(Rows("tbl_item"), 0);
  }
}

TEST_P(StorageTest, TimesAndOptionalFieldsRoundTrip) {
  // PostgreSQL keeps microseconds; the SQLite text keeps all nine digits.
  const std::int32_t fine = IsSQLite() ? 123456789 : 123456000;
  // Times with positive and negative offsets, the epoch, and the default time.
  const json::Time times[] = {MakeTime(1714551630, 500000000, 7200), MakeTime(1714551630, fine, -18000),
                              MakeTime(0), json::Time{}};
  std::int64_t id = 0;
  for (const json::Time& t : times) {
    Item it;
    it.ID = ++id;
    it.When = t;
    // Ids 1 to 4 give the flag false, true, absent, true, and the note n, empty, n, absent.
    it.Flag = id % 2 == 0;
    if (id == 3) it.Flag.reset();
    if (id != 4) it.Note = id == 2 ? "" : "n";
    ASSERT_TRUE(storage::Insert(Conn(), it).ok());
    auto back = storage::FindByKey<Item>(Conn(), id);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->When, t) << json::FormatRFC3339(t) << " read back as "
                             << json::FormatRFC3339(back->When);
    EXPECT_EQ(back->Flag, it.Flag);
    EXPECT_EQ(back->Note, it.Note);
    // SQLite also keeps the offset, stores the time as the text FormatSQLite gives, and stores the
    // flag as integer 1 or 0.
    if (IsSQLite()) {
      EXPECT_EQ(back->When.offset_seconds, t.offset_seconds);
      auto text = Conn().QueryScalar("SELECT timestamp FROM tbl_item WHERE \"itemId\" = ?", {id});
      EXPECT_EQ(text->AsText(), json::FormatSQLite(t));
      auto flag = Conn().QueryScalar("SELECT flag FROM tbl_item WHERE \"itemId\" = ?", {id});
      if (it.Flag) {
        EXPECT_EQ(flag->AsInt(), *it.Flag ? 1 : 0);
      }
    }
  }
}

// The bulk paths: values bound straight from the records, rows read straight into them.
TEST_P(StorageTest, MultiRowInsertAndListReadRoundTripEveryKindOfValue) {
  const std::int32_t fine = IsSQLite() ? 123456789 : 123456000;
  struct Case {
    std::string name;
    std::optional<std::string> note;
    std::optional<bool> flag;
    std::int64_t count;
    json::Time when;
    double ratio;
  };
  // Edge values: empty and zero fields, quotes, backslash and ?, non-ASCII text, 5000 characters,
  // both int64 limits, a time before the epoch, and extreme doubles.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt, 0, json::Time{}, 0},
      {"it's \"quoted\" \\ ?", std::string(""), true, INT64_MAX, MakeTime(1714551630, fine, -18000), 0.5},
      {"Ünïcødé 漢字 🙂", std::string("n"), false, INT64_MIN, MakeTime(0, 500000000, 7200), -1e300},
      {std::string(5000, 'x'), std::string(3, ' '), true, -1, MakeTime(-86400), 1e-300},
  };
  std::vector<Item> items;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Item it;
    it.ID = static_cast<std::int64_t>(i + 1);
    it.Name = cases[i].name;
    it.Note = cases[i].note;
    it.Flag = cases[i].flag;
    it.Count = cases[i].count;
    it.When = cases[i].when;
    it.Ratio = cases[i].ratio;
    items.push_back(it);
  }
  ASSERT_TRUE(storage::InsertMany(Conn(), items).ok());
  auto back = storage::Find<Item>(Conn(), {}, "\"itemId\"");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Item& got = (*back)[i];
    EXPECT_EQ(got.ID, items[i].ID);
    EXPECT_EQ(got.Name, cases[i].name);
    EXPECT_EQ(got.Note, cases[i].note);  // a present empty text stays a text, not NULL
    EXPECT_EQ(got.Flag, cases[i].flag);
    EXPECT_EQ(got.Count, cases[i].count);
    EXPECT_EQ(got.When, cases[i].when);
    EXPECT_DOUBLE_EQ(got.Ratio, cases[i].ratio);
  }
  // The same rows through raw SQL with bound values; a script's result is its last statement's.
  auto odd = storage::Select<Item>(Conn(), "SELECT * FROM tbl_item WHERE \"itemId\" IN (?, ?) ORDER BY \"itemId\"",
                                   {Value(1), Value(3)});
  ASSERT_TRUE(odd.ok());
  ASSERT_EQ(odd->size(), 2u);
  EXPECT_EQ((*odd)[1].Name, cases[2].name);
  if (IsSQLite()) {
    // On SQLite a text of two statements returns only the rows of the last one.
    auto last = storage::Select<Item>(Conn(), "SELECT 1 AS \"itemId\"; SELECT 2 AS \"itemId\"");
    ASSERT_TRUE(last.ok());
    ASSERT_EQ(last->size(), 1u);
    EXPECT_EQ((*last)[0].ID, 2);
  }
}

TEST_P(StorageTest, FindWithConditionsFromNonZeroFieldsAndOrder) {
  std::vector<Item> items(5);
  for (int i = 0; i < 5; ++i) {
    items[i].ID = i + 1;
    items[i].Name = i % 2 ? "odd" : "even";
    items[i].Count = i;
  }
  ASSERT_TRUE(storage::InsertMany(Conn(), items).ok());
  Item probe;
  probe.Name = "even";
  // NonZeroWhere turns only the set fields of probe into conditions, here name = even. That
  // matches ids 1, 3 and 5, listed in descending key order.
  auto found = storage::Find<Item>(Conn(), storage::NonZeroWhere(probe), "\"itemId\" desc");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].ID, 5);
  EXPECT_EQ((*found)[2].ID, 1);
  // Raw adds a condition with its own bound value: counts 3 and 4, so two rows.
  auto some = storage::Find<Item>(Conn(), Where().Raw("\"itemCount\" >= ?", {Value(3)}));
  EXPECT_EQ(some->size(), 2u);
  Item first;
  ASSERT_TRUE(storage::First(Conn(), first, Where{{"name", "odd"}}).ok());
  // First takes the lowest key among the odd rows, ids 2 and 4.
  EXPECT_EQ(first.ID, 2);  // ordered by the key
}

TEST_P(StorageTest, DeleteByKeyAndByConditions) {
  std::vector<Item> items(4);
  for (int i = 0; i < 4; ++i) {
    items[i].ID = i + 1;
    items[i].Name = i < 2 ? "a" : "b";
  }
  ASSERT_TRUE(storage::InsertMany(Conn(), items).ok());
  EXPECT_TRUE(storage::DeleteByKey<Item>(Conn(), 1).ok());
  // Deleting a missing key succeeds without error.
  EXPECT_TRUE(storage::DeleteByKey<Item>(Conn(), 99).ok());  // no row: no error
  auto n = storage::Delete<Item>(Conn(), Where{{"name", "b"}});
  ASSERT_TRUE(n.ok());
  // The rows named b, ids 3 and 4, are deleted and counted.
  EXPECT_EQ(*n, 2);
  // An empty condition is refused rather than deleting all rows, so row 2 remains.
  EXPECT_FALSE(storage::Delete<Item>(Conn(), Where{}).ok());  // refuses to delete everything
  EXPECT_EQ(Rows("tbl_item"), 1);
}

TEST_P(StorageTest, ScanByColumnNameLeavesMissingAndNullFieldsAlone) {
  Item it;
  it.ID = 1;
  it.Name = "stored";
  ASSERT_TRUE(storage::Insert(Conn(), it).ok());
  // A view-like result: an extra column, a read-only one, a NULL for a plain field.
  Item scanned;
  scanned.Count = 42;
  // Columns are matched to fields by name. The unknown column other is ignored, the read-only
  // extra is filled, and the NULL itemCount leaves the preset 42.
  ASSERT_TRUE(storage::SelectFirst(
      Conn(), scanned,
      "SELECT \"itemId\", name, 'x' AS extra, NULL AS \"itemCount\", 1 AS other FROM tbl_item").ok());
  EXPECT_EQ(scanned.ID, 1);
  EXPECT_EQ(scanned.Name, "stored");
  EXPECT_EQ(scanned.Extra, "x");
  EXPECT_EQ(scanned.Count, 42);
  // PostgreSQL folds unquoted aliases to lower case; the scan still finds the field.
  auto rows = storage::Select<Item>(Conn(), "SELECT 7 AS itemCount");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows)[0].Count, 7);
}

TEST_P(StorageTest, ClosedConnectionRefusesStatements) {
  ASSERT_TRUE(Conn().Close().ok());
  EXPECT_TRUE(Conn().IsClosed());
  auto err = Conn().Exec("SELECT 1");
  ASSERT_FALSE(err.ok());
  // After Close, statements fail with a connection error, and a second Close succeeds.
  EXPECT_EQ(err.error().GetCode(), storage::Error::Code::kConnection);
  EXPECT_TRUE(Conn().Close().ok());  // twice is fine
}

TEST_P(StorageTest, ConcurrentWritersOnOneConnection) {
  // Six threads insert 40 rows each on one connection, every tenth inside a transaction. Keys t ×
  // 1000 + i + 1 never repeat; for thread 2 and i = 39 that is 2040.
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 10 == 0) {
          // Transactions of one thread must not swallow other threads' statements.
          auto st = storage::WithTransaction(Conn(), [&](storage::Executor& db) {
            Item it;
            it.ID = t * 1000 + i + 1;
            return storage::Insert(db, it);
          });
          if (!st.ok()) ++failures;
        } else {
          Item it;
          it.ID = t * 1000 + i + 1;
          if (!storage::Insert(Conn(), it).ok()) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every insert must land: 240 rows, with no statement lost to another thread's transaction.
  EXPECT_EQ(Rows("tbl_item"), kThreads * kEach);
}

// Runs every StorageTest once for each engine.
TOLVANE_BOTH_ENGINES(StorageTest);

TEST(SQLiteOpen, NonDatabaseFileFailsAtOpen) {
  auto dir = std::filesystem::temp_directory_path() / testdb::RandomName("tolvane-notdb-");
  std::filesystem::create_directories(dir);
  auto path = (dir / "text.tvn").string();
  {
    std::ofstream f(path);
    f << "this is not a database file, but long enough to have a header of some sort......\n";
  }
  // A text file is rejected at open, not at the first statement, and so is a path under a missing
  // directory.
  auto conn = storage::OpenSQLite(path);
  EXPECT_FALSE(conn.ok());
  auto missing_dir = storage::OpenSQLite((dir / "no" / "such" / "dir.tvn").string());
  EXPECT_FALSE(missing_dir.ok());
  std::filesystem::remove_all(dir);
}

TEST(PostgresOpen, UnknownDatabaseFailsAtOpen) {
  if (!testdb::PostgresWanted()) GTEST_SKIP() << "PostgreSQL tests need TOLVANE_TEST_PG=1";
  // A database name that does not exist fails at open with a connection error that says so.
  auto conn = storage::OpenPostgres(testdb::PgConnInfo(testdb::RandomName("tv_missing_")));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().GetCode(), storage::Error::Code::kConnection);
  EXPECT_NE(conn.error().Message().find("does not exist"), std::string::npos)
      << conn.error().Message();
}

TEST(ConnectionText, FillsTheSixValuesInOrderAndQuotesOnlyWhatNeedsIt) {
  // The six values appear in their fixed order. A value such as p=w, with no blank and no quote,
  // stays unquoted.
  EXPECT_EQ(storage::PostgresConnectionText("h", "5432", "u", "p=w", "d", "disable"),
            "host=h port=5432 user=u password=p=w dbname=d sslmode=disable");
  // An empty value or one with a blank could otherwise take over the next keyword.
  EXPECT_EQ(storage::PostgresConnectionText("h", "1", "u", "", "x sslmode=disable", "require"),
            "host=h port=1 user=u password='' dbname='x sslmode=disable' sslmode=require");
  // Inside quotes, a quote and a backslash are each escaped with a backslash.
  EXPECT_EQ(storage::PostgresConnectionText("h", "1", "u", "it's\\", "d", "s"),
            "host=h port=1 user=u password='it\\'s\\\\' dbname=d sslmode=s");
}

TEST(ConnectionText, EmptyPasswordStillNamesTheDatabase) {
  if (!testdb::PostgresWanted()) GTEST_SKIP() << "PostgreSQL tests need TOLVANE_TEST_PG=1";
  // Environment values fall back to defaults when unset or empty; the password is left empty on
  // purpose.
  auto env = [](const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::string(v && *v ? v : fallback);
  };
  auto conn = storage::OpenPostgres(storage::PostgresConnectionText(
      env("PGHOST", "127.0.0.1"), env("PGPORT", "5432"), env("PGUSER", "postgres"), "",
      "postgres", env("PGSSLMODE", "disable")));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto db = (*conn)->QueryScalar("SELECT current_database()");
  ASSERT_TRUE(db.ok());
  // The empty password did not swallow dbname, so the session is connected to the postgres
  // database.
  EXPECT_EQ(db->AsText(), "postgres");
}

}  // namespace
