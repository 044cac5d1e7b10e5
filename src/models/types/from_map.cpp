#include "models/types/from_map.hpp"

#include <string>
#include <string_view>

namespace models::types {

namespace {

void TakeInt(const graphql::Map& m, std::string_view key, std::int64_t& out) {
  auto it = m.find(key);
  if (it != m.end() && it->second.IsInt()) out = it->second.AsInt();
}

void TakeText(const graphql::Map& m, std::string_view key, std::string& out) {
  auto it = m.find(key);
  if (it != m.end() && it->second.IsString()) out = std::string(it->second.AsString());
}

void TakeTime(const graphql::Map& m, std::string_view key, json::Time& out) {
  auto it = m.find(key);
  if (it != m.end() && it->second.IsTime()) out = it->second.AsTime();
}

}  // namespace

Highlight HighlightFromMap(const graphql::Map& m) {
  Highlight h;
  TakeInt(m, "id", h.ID);
  TakeText(m, "author", h.Author);
  TakeInt(m, "questionId", h.QuestionID);
  TakeInt(m, "brenkId", h.BrenkID);
  TakeText(m, "color", h.Color);
  TakeInt(m, "sourceId", h.SourceID);
  TakeInt(m, "start", h.Start);
  TakeInt(m, "length", h.Length);
  TakeTime(m, "timestamp", h.Timestamp);
  return h;
}

Memo MemoFromMap(const graphql::Map& m) {
  Memo memo;
  TakeInt(m, "id", memo.ID);
  TakeText(m, "author", memo.Author);
  if (auto it = m.find(std::string_view("content")); it != m.end() && it->second.IsString()) {
    memo.Content = std::string(it->second.AsString());
  }
  TakeInt(m, "questionId", memo.QuestionID);
  TakeInt(m, "sourceId", memo.SourceID);
  TakeInt(m, "start", memo.Start);
  TakeInt(m, "length", memo.Length);
  TakeTime(m, "timestamp", memo.Timestamp);
  return memo;
}

}  // namespace models::types
