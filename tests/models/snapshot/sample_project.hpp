#pragma once
// A sample project with every kind of record and the helpers that compare whole snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json/time.hpp"
#include "json/writer.hpp"
#include "models/snapshot.hpp"
#include "project_db.hpp"
#include "storage/mapper.hpp"

namespace snapshot_test {

using models::TolvaneProject;
namespace types = models::types;

inline json::Time T(const char* rfc3339) {
  auto t = json::ParseRFC3339(rfc3339);
  if (!t) throw std::runtime_error(std::string("bad time in test: ") + rfc3339);
  return *t;
}

// The fourteen lists, in the order the export must show them.
template <class Fn>
void EachList(Fn&& fn) {
  fn("highlights", &TolvaneProject::Highlights);
  fn("group_brenks", &TolvaneProject::GroupBrenks);
  fn("groups", &TolvaneProject::Groups);
  fn("memos", &TolvaneProject::Memos);
  fn("preferences", &TolvaneProject::Preferences);
  fn("question_answers", &TolvaneProject::QuestionAnswers);
  fn("questions", &TolvaneProject::Questions);
  fn("brenk_shortcut_keys", &TolvaneProject::BrenkShortcutKeys);
  fn("brenks", &TolvaneProject::Brenks);
  fn("sources", &TolvaneProject::Sources);
  fn("source_metadatas", &TolvaneProject::SourceMetadatas);
  fn("source_metadata_keys", &TolvaneProject::SourceMetadataKeys);
  fn("source_metadata_values", &TolvaneProject::SourceMetadataValues);
  fn("chat_messages", &TolvaneProject::ChatMessages);
}

// Every list read and empty, as a project without records loads.
inline TolvaneProject EmptyProject() {
  TolvaneProject p;
  EachList([&p](const char*, auto member) { (p.*member).emplace(); });
  return p;
}

// A small project with every kind of record, optional fields both present and absent, times
// with fractions (microseconds, which both engines keep) and offsets, and a negative identifier.
inline TolvaneProject FullProject() {
  TolvaneProject p;
  p.Brenks = std::vector<types::Brenk>{
      {1, "ann", "#ff0000", "root code", -1, std::nullopt, 10, -5,
       T("2024-05-01T10:20:30.5+02:00"), std::nullopt},
      {2, "bob", "#00ff00", std::nullopt, 1, "Child", 0, 7, T("2023-12-31T23:59:59.123456Z"),
       std::nullopt},
  };
  p.Sources = std::vector<types::Source>{
      {1, "ann", "doc", "Interview 1", T("2024-01-02T03:04:05-07:30")},
      {2, "bob", "pdf", std::nullopt, T("2024-01-02T03:04:05Z")},
  };
  p.Highlights = std::vector<types::Highlight>{
      // the color in a snapshot is never written: it comes back from the brenk
      {1, "ann", 1, 1, 1, 0, 12, T("2024-05-01T10:20:30.000001+05:45"), "#bogus"},
      {-3, "", 1, 2, 2, 40, 3, T("2022-02-28T00:00:00Z"), ""},
      {7, "bob", 2, 1, 2, 5, 100, T("2024-05-01T10:20:30Z"), "#ff0000"},
  };
  p.GroupBrenks = std::vector<types::GroupBrenk>{{1, 1, 1}, {2, 1, 2}};
  p.Groups = std::vector<types::Group>{{1, "Group one"}, {2, ""}};
  p.Memos = std::vector<types::Memo>{
      {1, "ann", "a note", 1, 1, 0, 5, T("2024-03-03T03:03:03.25+01:00")},
      {2, "bob", std::nullopt, 1, 2, 3, 4, T("2024-03-03T03:03:03Z")},
      {3, "bob", std::string(), 2, 2, 0, 0, T("2024-03-03T03:03:03Z")},
  };
  // no key: two rows under one key text are both kept
  p.Preferences = std::vector<types::Preference>{{"theme", "dark"}, {"theme", "light"}};
  p.QuestionAnswers = std::vector<types::QuestionAnswer>{
      {1, "yes", "ann", 1, 1, T("2024-04-04T04:04:04Z"), "not stored"}};
  p.Questions = std::vector<types::Question>{{1, "Why?", 1}, {2, "How?", 2}};
  p.BrenkShortcutKeys = std::vector<types::BrenkShortcutKey>{{"a", 1}, {"b", 2}};
  p.SourceMetadatas = std::vector<types::SourceMetadata>{
      {1, "ann", 1, 1, 1, T("2024-06-06T06:06:06.75-03:00")}};
  p.SourceMetadataKeys = std::vector<types::SourceMetadataKey>{
      {1, "age", true, false, {}}, {2, "place", std::nullopt, std::nullopt, {}}};
  p.SourceMetadataValues = std::vector<types::SourceMetadataValue>{{1, 1, "42"}, {2, 2, "Oslo"}};
  p.ChatMessages = std::vector<types::ChatMessage>{
      {1, "ann", "hello <world> & \"you\"", T("2024-07-07T07:07:07.007+09:00")}};
  return p;
}

// What reading FullProject back must give: the same rows, with each highlight's color from its
// brenk and an answer's question text empty.
inline TolvaneProject ExpectedAfterStore() {
  TolvaneProject p = FullProject();
  for (types::Highlight& h : *p.Highlights) h.Color = h.BrenkID == 1 ? "#ff0000" : "#00ff00";
  for (types::QuestionAnswer& a : *p.QuestionAnswers) a.Question.clear();
  return p;
}

template <class R>
std::string RecordText(const R& rec) {
  std::string out;
  json::Writer w(out);
  rec.WriteJSON(w);
  return out;
}

// A list in a canonical order, each record as its field values (times compare as instants, so
// a zone that one engine does not keep makes no difference).
template <class R>
std::vector<std::pair<std::string, storage::Values>> Canonical(const std::vector<R>& list) {
  std::vector<std::pair<std::string, storage::Values>> out;
  for (const R& rec : list) out.emplace_back(RecordText(rec), storage::RowValues(rec));
  for (auto& [text, values] : out) {
    // order by identifier first (numerically), then by the text
    if (auto id = values.front().AsInt()) text = std::to_string(*id + (1LL << 40)) + text;
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

inline void ExpectSameProject(const TolvaneProject& want, const TolvaneProject& got) {
  EachList([&](const char* key, auto member) {
    SCOPED_TRACE(key);
    const auto& w = want.*member;
    const auto& g = got.*member;
    ASSERT_EQ(w.has_value(), g.has_value());
    if (!w) return;
    auto cw = Canonical(*w);
    auto cg = Canonical(*g);
    ASSERT_EQ(cw.size(), cg.size());
    for (std::size_t i = 0; i < cw.size(); ++i) {
      EXPECT_TRUE(cw[i].second == cg[i].second) << "want " << cw[i].first << "\n got " << cg[i].first;
    }
  });
}

inline TolvaneProject LoadFrom(ProjectDB& db) {
  TolvaneProject p;
  auto err = p.Load(db.Conn());
  EXPECT_TRUE(err.ok()) << err.error().Message();
  return p;
}

// Row count of every table, to show that a failed import left nothing behind.
inline std::map<std::string, std::int64_t> Counts(storage::Executor& db) {
  std::map<std::string, std::int64_t> out;
  types::ForEachRecordType([&](auto tag) {
    using R = typename decltype(tag)::type;
    auto n = storage::Count<R>(db);
    out[std::string(R::TableName())] = n ? *n : -1;
  });
  return out;
}

}  // namespace snapshot_test
