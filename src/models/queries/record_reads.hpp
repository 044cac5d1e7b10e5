#pragma once
// The plain reads of a record kind that the GraphQL fields offer: the first row by its key, and
// every row matching a pattern in the order users see the list in. The order and the relation a
// kind is read from are stated here, next to the records, so that callers name no SQL.
#include <string_view>
#include <vector>

#include "storage/connection.hpp"
#include "storage/mapper.hpp"
#include "storage/result.hpp"

namespace models::types {
struct Brenk;
struct ChatMessage;
struct Group;
struct GroupBrenk;
struct Highlight;
struct Memo;
struct Question;
struct QuestionAnswer;
struct Source;
struct SourceMetadata;
struct SourceMetadataKey;
struct SourceMetadataValue;
}  // namespace models::types

namespace models::queries {

// ORDER BY text of a kind's list; empty: the database's own order (preferences and shortcut
// keys, whose key is their text).
template <class T>
inline constexpr std::string_view kListOrder{};
template <>
inline constexpr std::string_view kListOrder<types::Brenk> = "\"brenkId\"";
template <>
inline constexpr std::string_view kListOrder<types::ChatMessage> = "\"timestamp\"";
template <>
inline constexpr std::string_view kListOrder<types::Group> = "\"level\"";
template <>
inline constexpr std::string_view kListOrder<types::GroupBrenk> = "\"id\"";
template <>
inline constexpr std::string_view kListOrder<types::Highlight> = "\"highlightId\"";
template <>
inline constexpr std::string_view kListOrder<types::Memo> = "\"memoId\"";
template <>
inline constexpr std::string_view kListOrder<types::Question> = "\"questionOrder\"";
template <>
inline constexpr std::string_view kListOrder<types::QuestionAnswer> = "\"answerId\"";
template <>
inline constexpr std::string_view kListOrder<types::Source> = "\"sourceId\"";
template <>
inline constexpr std::string_view kListOrder<types::SourceMetadata> = "\"metadataId\"";
template <>
inline constexpr std::string_view kListOrder<types::SourceMetadataKey> = "\"keyId\"";
template <>
inline constexpr std::string_view kListOrder<types::SourceMetadataValue> = "\"valueId\"";

// The relation a kind's rows are read from; empty: its table. Highlights are read through
// v_highlight, so they carry their brenk's color and a highlight whose brenk is gone is neither
// found nor listed.
template <class T>
inline constexpr std::string_view kReadFrom{};
template <>
inline constexpr std::string_view kReadFrom<types::Highlight> = "v_highlight";

// The first row whose key column equals `key`; the zero key (0, "") places no condition. A row
// that does not exist gives the not-found error and leaves `out` as it was.
template <class T, class Key>
storage::Result<void> FirstByKey(storage::Executor& db, T& out, const Key& key) {
  storage::Where where;
  if (key != Key{}) where.Eq(T::Schema().Meta().OrderColumn(), key);
  return storage::First(db, out, where, kReadFrom<T>);
}

// Every row matching `where`, in the kind's list order.
template <class T>
storage::Result<std::vector<T>> ListInOrder(storage::Executor& db, const storage::Where& where = {}) {
  return storage::Find<T>(db, where, kListOrder<T>, kReadFrom<T>);
}

}  // namespace models::queries
