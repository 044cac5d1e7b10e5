#include "models/id_manager.hpp"

#include <cstdio>

namespace models {

namespace {
// Counter order: table and identifier column of each kind.
constexpr IDKindTable kTables[kIDKindCount] = {
    {"tbl_highlight", "highlightId"},
    {"tbl_brenk", "brenkId"},
    {"tbl_level_brenk", "id"},
    {"tbl_level", "level"},
    {"tbl_memo", "memoId"},
    {"tbl_source", "sourceId"},
    {"tbl_question", "questionId"},
    {"tbl_question_answer", "answerId"},
    {"tbl_source_metadata", "metadataId"},
    {"tbl_source_metadata_key", "keyId"},
    {"tbl_source_metadata_value", "valueId"},
    {"tbl_chat", "id"},
};

storage::Result<std::int64_t> HighestStored(storage::Executor& db, IDKind kind) {
  const IDKindTable& t = TableOf(kind);
  std::string col = storage::QuoteIdent(t.column);
  // NULLs sort first in a descending order on PostgreSQL; a table made elsewhere without a key
  // constraint could hold one, and it must not hide the highest identifier.
  std::string sql = "SELECT " + col + " FROM " + storage::QuoteIdent(t.table) + " WHERE " + col +
                    " IS NOT NULL ORDER BY " + col + " DESC LIMIT 1";
  auto v = db.QueryScalar(sql);
  if (!v) {
    if (v.error().IsNotFound()) return std::int64_t{0};
    return v.error();
  }
  return v->AsInt().value_or(0);
}
}  // namespace

IDKindTable TableOf(IDKind kind) { return kTables[static_cast<std::size_t>(kind)]; }

void IDManager::reset(storage::Executor& db) {
  for (std::size_t i = 0; i < kIDKindCount; ++i) {
    auto v = HighestStored(db, static_cast<IDKind>(i));
    counters_[i].store(v ? *v : 0);
  }
}

std::int64_t IDManager::Get(IDKind kind, bool next) {
  auto& c = counters_[static_cast<std::size_t>(kind)];
  return next ? c.fetch_add(1) + 1 : c.load();
}

void IDManager::Raise(IDKind kind, std::int64_t id) {
  auto& c = counters_[static_cast<std::size_t>(kind)];
  std::int64_t cur = c.load();
  while (cur < id && !c.compare_exchange_weak(cur, id)) {
  }
}

storage::Status IDManager::Reseed(IDKind kind, storage::Executor& db) {
  auto v = HighestStored(db, kind);
  if (!v) return v.error();
  Raise(kind, *v);
  return {};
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
  std::printf("%s\n", m->ToString().c_str());
  std::fflush(stdout);
  return m;
}

}  // namespace models
