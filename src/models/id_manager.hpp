#pragma once
// Identifier counters of one open project: twelve atomic counters, one per record kind with a
// numeric identifier, seeded from the highest identifier stored in each table.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "models/types/record_kinds.hpp"
#include "models/types/records.hpp"
#include "storage/connection.hpp"
#include "storage/mapper.hpp"
#include "storage/result.hpp"

namespace models {

// The largest identifier a record may carry: clients read identifiers back as GraphQL Int, which
// holds 32 bits (a larger one reads as null), so a record stored beyond it could never be
// addressed again, and a counter raised past it would hand out only such identifiers.
inline constexpr std::int64_t kMaxID = 2147483647;
inline constexpr bool IsClientID(std::int64_t id) { return id >= -kMaxID - 1 && id <= kMaxID; }

// One counter per numbered record kind, at the position TOLVANE_RECORD_KINDS gives it:
// kHighlight, kBrenk, kGroupBrenk, ... kChatMessage.
enum class IDKind : std::size_t {
#define TOLVANE_ID_KIND_(Type, Member, key, counter) k##Type = counter,
  TOLVANE_RECORD_KINDS(TOLVANE_SKIP_RECORD_KIND, TOLVANE_ID_KIND_)
#undef TOLVANE_ID_KIND_
};
#define TOLVANE_COUNT_KIND_(...) +1
inline constexpr std::size_t kIDKindCount = 0 TOLVANE_RECORD_KINDS(TOLVANE_SKIP_RECORD_KIND, TOLVANE_COUNT_KIND_);
#undef TOLVANE_COUNT_KIND_

// The counter kind of a record type (numbered records only).
template <class R>
struct IDKindOf;
#define TOLVANE_ID_KIND_OF_(Type, ...) \
  template <>                          \
  struct IDKindOf<types::Type> {       \
    static constexpr IDKind value = IDKind::k##Type; \
  };
TOLVANE_RECORD_KINDS(TOLVANE_SKIP_RECORD_KIND, TOLVANE_ID_KIND_OF_)
#undef TOLVANE_ID_KIND_OF_

class IDManager {
 public:
  IDManager() = default;
  IDManager(const IDManager&) = delete;
  IDManager& operator=(const IDManager&) = delete;

  // Seeds every counter with the highest identifier stored in its table (0 when the table is
  // empty or cannot be read; nothing is reported).
  void reset(storage::Executor& db);

  // next = true: allocate (add 1, give the new value), or 0 when the counter has reached kMaxID
  // (it never goes past it); next = false: the current value.
  std::int64_t GetHighlightID(bool next) { return Get(IDKind::kHighlight, next); }
  std::int64_t GetBrenkID(bool next) { return Get(IDKind::kBrenk, next); }
  std::int64_t GetGroupBrenkID(bool next) { return Get(IDKind::kGroupBrenk, next); }
  std::int64_t GetGroupID(bool next) { return Get(IDKind::kGroup, next); }
  std::int64_t GetMemoID(bool next) { return Get(IDKind::kMemo, next); }
  std::int64_t GetSourceID(bool next) { return Get(IDKind::kSource, next); }
  std::int64_t GetQuestionID(bool next) { return Get(IDKind::kQuestion, next); }
  std::int64_t GetQuestionAnswerID(bool next) { return Get(IDKind::kQuestionAnswer, next); }
  std::int64_t GetSourceMetadataID(bool next) { return Get(IDKind::kSourceMetadata, next); }
  std::int64_t GetSourceMetadataKeyID(bool next) { return Get(IDKind::kSourceMetadataKey, next); }
  std::int64_t GetSourceMetadataValueID(bool next) { return Get(IDKind::kSourceMetadataValue, next); }
  std::int64_t GetChatMessageID(bool next) { return Get(IDKind::kChatMessage, next); }

  std::int64_t Get(IDKind kind, bool next);

  // Raises the counter to at least id (never lowers it). Call it whenever a record is stored
  // under an identifier the client chose, so that later allocations never hand it out.
  void Raise(IDKind kind, std::int64_t id);
  template <class R>
  void Observe(std::int64_t id) {
    Raise(IDKindOf<R>::value, id);
  }

  // Raises one counter to the highest identifier now stored in its table (rows written by
  // other processes or handles since seeding).
  storage::Result<void> Reseed(IDKind kind, storage::Executor& db);

  // Allocates an identifier that no row of the kind's table holds, also a row another process
  // stored since seeding: the counter is first raised to the highest identifier stored, read
  // (on an SQLite file) under the file's write lock, so that a writer of another process that
  // has begun storing is waited for. 0 when the counter has reached kMaxID. The caller may store
  // a record under the identifier later, so unlike a create it cannot find out afterwards that
  // the identifier was taken.
  storage::Result<std::int64_t> Reserve(IDKind kind, storage::Connection& db);

  // The twelve values in counter order, for diagnosis: "{1 2 3 ...}".
  std::string ToString() const;

 private:
  std::array<std::atomic<std::int64_t>, kIDKindCount> counters_{};
};

// A seeded manager; prints its values as one line on standard output.
std::shared_ptr<IDManager> NewIDManager(storage::Executor& db);

// Table and identifier column of a counter kind: those of its record's description.
struct IDKindTable {
  const char* table;
  const char* column;
};
IDKindTable TableOf(IDKind kind);

// Stores a new record under a freshly allocated identifier and never updates an existing row:
// when the allocated identifier is already taken (a row stored under a client-chosen
// identifier, or by another process), the counter is re-seeded from the table and another
// identifier allocated. The record's ID holds the identifier it was stored under.
template <class R>
storage::Result<void> CreateWithNewID(storage::Executor& db, IDManager& ids, R& rec) {
  constexpr IDKind kind = IDKindOf<R>::value;
  // Each lost attempt means another writer stored a row, so the loop always makes progress;
  // the bound only guards against a table that refuses every insert silently.
  constexpr int kAttempts = 10000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    rec.ID = ids.Get(kind, true);
    if (rec.ID == 0) return storage::Error(std::string("no identifier left in ") + TableOf(kind).table);
    auto inserted = storage::InsertIfAbsent(db, rec);
    if (!inserted) return inserted.error();
    if (*inserted) return {};
    if (auto err = ids.Reseed(kind, db); !err.ok()) return err;
  }
  return storage::Error(std::string("no free identifier found in ") + TableOf(kind).table);
}

}  // namespace models
