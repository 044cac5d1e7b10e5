#pragma once
// Writes of one record as the live mutations make them, keyed by the record's identifier or
// by its text key. A create never becomes an update of another record: identifier 0 takes a
// fresh identifier that is inserted only where no row holds it, and a record stored under an
// identifier the client chose raises its counter so that later allocations pass it by.
#include <cstdint>
#include <limits>
#include <string>

#include "models/id_manager.hpp"
#include "storage/connection.hpp"
#include "storage/mapper.hpp"
#include "storage/result.hpp"

namespace models {

// Lays the fields that an update writes (non-zero plain fields, present optional fields) of
// `from` over `to`: `to` becomes what the stored row holds after the update.
template <class R>
void OverlayWritten(R& to, const R& from) {
  const storage::Table<R>& t = R::Schema();
  for (std::size_t i = 0; i < t.Size(); ++i) {
    if (t.Meta().columns[i].IsStored() && !t.IsZero(from, i)) t.Set(to, i, t.Ref(from, i));
  }
}

namespace detail {
// A counter at the largest identifier has nothing left to hand out.
template <class R>
storage::Result<void> CreateFresh(storage::Executor& db, IDManager& ids, R& rec) {
  constexpr IDKind kind = IDKindOf<R>::value;
  if (ids.Get(kind, false) >= kMaxID) {
    return storage::Error("no identifier left in " + std::string(TableOf(kind).table));
  }
  return CreateWithNewID(db, ids, rec);
}

// An identifier a client chose beyond 32 bits is refused before it can raise the counter: no
// client could address the record again.
template <class R>
storage::Result<void> CheckChosenID(const R& rec) {
  if (IsClientID(rec.ID)) return {};
  return storage::Error("the identifier " + std::to_string(rec.ID) + " of " + R::Schema().Meta().name +
                            " is not a 32-bit integer",
                        storage::Error::Code::kInvalid);
}
}  // namespace detail

// Create-or-update keyed by the record's identifier. 0: a new row under a fresh identifier.
// Another identifier: a new row when none holds it (the counter is raised past it), else that
// row is updated with the non-zero fields and present optional ones. On success `rec` is the
// record as stored: the inserted values, or the found row with the written fields laid over it.
template <class R>
storage::Result<void> CreateOrUpdateRecord(storage::Executor& db, IDManager& ids, R& rec) {
  if (rec.ID == 0) return detail::CreateFresh(db, ids, rec);
  if (auto err = detail::CheckChosenID(rec); !err.ok()) return err;
  ids.Raise(IDKindOf<R>::value, rec.ID);
  const storage::Where key{{R::Schema().Meta().OrderColumn(), rec.ID}};
  // A second round is needed only when another writer stored the identifier between our
  // look-up and our insert; the third is a guard, not a path.
  for (int round = 0; round < 3; ++round) {
    R found{};
    storage::Result<void> read = storage::First(db, found, key);
    if (read.ok()) {
      if (storage::Result<void> err = storage::UpsertWhere(db, rec, key); !err.ok()) return err;
      OverlayWritten(found, rec);
      rec = std::move(found);
      return {};
    }
    if (!read.error().IsNotFound()) return read;
    auto inserted = storage::InsertIfAbsent(db, rec);
    if (!inserted) return inserted.error();
    if (*inserted) return {};
  }
  return storage::Error("the row " + std::to_string(rec.ID) + " of " + R::Schema().Meta().name +
                        " changes under every write");
}

// Insert only. 0: a new row under a fresh identifier; another identifier is inserted as sent
// unless a row holds it already, which is an error (the stored row stays as it was).
template <class R>
storage::Result<void> CreateRecord(storage::Executor& db, IDManager& ids, R& rec) {
  if (rec.ID == 0) return detail::CreateFresh(db, ids, rec);
  if (auto err = detail::CheckChosenID(rec); !err.ok()) return err;
  ids.Raise(IDKindOf<R>::value, rec.ID);
  auto inserted = storage::InsertIfAbsent(db, rec);
  if (!inserted) return inserted.error();
  if (!*inserted) {
    return storage::Error(R::Schema().Meta().name + " already holds the identifier " +
                          std::to_string(rec.ID),
                          storage::Error::Code::kConflict);
  }
  return {};
}

// Reads and deletes the row with the identifier; gives it as it was, or the zero record when
// there was none. An identifier of 0 or below reads and deletes nothing.
template <class R>
storage::Result<R> RemoveRecord(storage::Executor& db, std::int64_t id) {
  R out{};
  if (id <= 0) return out;
  const storage::Where key{{R::Schema().Meta().OrderColumn(), id}};
  storage::Result<void> read = storage::First(db, out, key);
  if (!read.ok()) {
    if (read.error().IsNotFound()) return R{};
    return std::move(read).error();
  }
  auto deleted = storage::Delete<R>(db, key);
  if (!deleted) return deleted.error();
  return out;
}

// First-or-create keyed by the text of the record's first column (a table without key, whose
// text is neither unique nor indexed): without a row carrying the text, insert the record;
// otherwise update every row that carries it with the non-zero fields. On success `rec` is the
// first such row with the written fields laid over it, or the inserted record.
template <class R>
storage::Result<void> CreateOrUpdateByText(storage::Executor& db, R& rec) {
  const storage::Table<R>& t = R::Schema();
  const storage::Where key{{t.Meta().columns[0].name, t.Get(rec, 0)}};
  R found{};
  storage::Result<void> read = storage::First(db, found, key);
  if (!read.ok() && !read.error().IsNotFound()) return read;
  if (storage::Result<void> err = storage::UpsertWhere(db, rec, key); !err.ok()) return err;
  if (read.ok()) {
    OverlayWritten(found, rec);
    rec = std::move(found);
  }
  return {};
}

// Deletes every row whose first column holds the text; gives how many went.
template <class R>
storage::Result<std::int64_t> RemoveByText(storage::Executor& db, const std::string& text) {
  return storage::Delete<R>(db, storage::Where{{R::Schema().Meta().columns[0].name, text}});
}

}  // namespace models
