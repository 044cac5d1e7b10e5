#include "models/id_manager.hpp"
#include "utils/log.hpp"

#include <array>

namespace models {

namespace {
// Each counter position is taken by exactly one kind.
constexpr bool CounterPositionsAreDistinct() {
  std::array<int, kIDKindCount> taken{};
#define TOLVANE_TAKE_COUNTER_(Type, Member, key, counter) \
  if (counter >= kIDKindCount || taken[counter]++) return false;
  TOLVANE_RECORD_KINDS(TOLVANE_SKIP_RECORD_KIND, TOLVANE_TAKE_COUNTER_)
#undef TOLVANE_TAKE_COUNTER_
  return true;
}
static_assert(CounterPositionsAreDistinct(), "two record kinds share an identifier counter");

template <class R>
IDKindTable TableOfRecord() {
  const storage::TableMeta& meta = R::Schema().Meta();
  return {meta.name.c_str(), meta.OrderColumn().c_str()};
}

storage::Result<std::int64_t> HighestStored(storage::Executor& db, IDKind kind) {
  const IDKindTable& t = TableOf(kind);
  std::string col = storage::QuoteIdent(t.column);
  // NULLs sort first in a descending order on PostgreSQL; a table made elsewhere without a key
  // constraint could hold one, and it must not hide the highest identifier. A row beyond the
  // largest identifier (stored before such rows were refused) is passed by: it would leave
  // the counter nothing to hand out.
  std::string sql = "SELECT " + col + " FROM " + storage::QuoteIdent(t.table) + " WHERE " + col +
                    " IS NOT NULL AND " + col + " <= " + std::to_string(kMaxID) + " ORDER BY " + col +
                    " DESC LIMIT 1";
  auto v = db.QueryScalar(sql);
  if (!v) {
    if (v.error().IsNotFound()) return std::int64_t{0};
    return v.error();
  }
  return v->AsInt().value_or(0);
}
}  // namespace

IDKindTable TableOf(IDKind kind) {
  // The descriptions live as long as the process; their names are read once.
  static const std::array<IDKindTable, kIDKindCount> tables = [] {
    std::array<IDKindTable, kIDKindCount> all{};
#define TOLVANE_KIND_TABLE_(Type, ...) \
  all[static_cast<std::size_t>(IDKind::k##Type)] = TableOfRecord<types::Type>();
    TOLVANE_RECORD_KINDS(TOLVANE_SKIP_RECORD_KIND, TOLVANE_KIND_TABLE_)
#undef TOLVANE_KIND_TABLE_
    return all;
  }();
  return tables[static_cast<std::size_t>(kind)];
}

void IDManager::reset(storage::Executor& db) {
  for (std::size_t i = 0; i < kIDKindCount; ++i) {
    auto v = HighestStored(db, static_cast<IDKind>(i));
    counters_[i].store(v ? *v : 0);
  }
}

std::int64_t IDManager::Get(IDKind kind, bool next) {
  auto& c = counters_[static_cast<std::size_t>(kind)];
  std::int64_t cur = c.load();
  if (!next) return cur;
  do {
    if (cur >= kMaxID) return 0;
  } while (!c.compare_exchange_weak(cur, cur + 1));
  return cur + 1;
}

void IDManager::Raise(IDKind kind, std::int64_t id) {
  auto& c = counters_[static_cast<std::size_t>(kind)];
  std::int64_t cur = c.load();
  while (cur < id && !c.compare_exchange_weak(cur, id)) {
  }
}

storage::Result<void> IDManager::Reseed(IDKind kind, storage::Executor& db) {
  auto v = HighestStored(db, kind);
  if (!v) return v.error();
  Raise(kind, *v);
  return {};
}

storage::Result<std::int64_t> IDManager::Reserve(IDKind kind, storage::Connection& db) {
  if (!db.IsSQLite()) {
    if (auto err = Reseed(kind, db); !err.ok()) return err.error();
    return Get(kind, true);
  }
  // Read-only: the transaction is there for the write lock it holds from its start.
  auto tx = db.Begin();
  if (!tx) return tx.error();
  if (auto err = Reseed(kind, *tx); !err.ok()) return err.error();
  std::int64_t id = Get(kind, true);
  (void)tx->Rollback();
  return id;
}

std::string IDManager::ToString() const {
  std::string s = "{";
  for (std::size_t i = 0; i < kIDKindCount; ++i) {
    if (i) s += ' ';
    s += std::to_string(counters_[i].load());
  }
  s += '}';
  return s;
}

std::shared_ptr<IDManager> NewIDManager(storage::Executor& db) {
  auto m = std::make_shared<IDManager>();
  m->reset(db);
  utils::PrintLine(m->ToString());
  return m;
}

}  // namespace models
