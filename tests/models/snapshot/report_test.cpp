/*
 * Checks the report document from TolvaneProjectWithReportData on each engine. It covers the order
 * of its top-level and project keys, that the snapshot inside leaves brenk highlights null, the
 * filled brenk list, the coverage figures, the overlap list and the metadata overview. It also
 * checks the exact report tail for an empty project. ReportProject extends FullProject so that one
 * brenk has no highlights and another has two highlights that overlap.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <set>
#include <string>
#include <vector>

#include "models/snapshot.hpp"
#include "project_db.hpp"
#include "sample_project.hpp"

namespace snapshot_test {
namespace {

using models::TolvaneProjectWithReportData;

// The sample project plus a brenk without highlights and a highlight overlapping -3.
TolvaneProject ReportProject() {
  TolvaneProject p = FullProject();
  // Brenk 3 has no highlights, so it shows the empty cases in the coverage and brenk lists.
  p.Brenks->push_back({3, "ann", "#0000ff", {}, -1, {}, 0, 0, T("2024-01-01T00:00:00Z"), {}});
  // Highlight 8 is on brenk 2 and matches highlight -3 in every numeric field but its offsets: 41
  // with length 5 against 40 with length 3.
  p.Highlights->push_back({8, "bob", 1, 2, 2, 41, 5, T("2024-01-01T00:00:00Z"), ""});
  return p;
}

std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

std::set<std::int64_t> HighlightIDs(const boost::json::value& brenk) {
  std::set<std::int64_t> out;
  // A set is used, so the check does not depend on the order of highlights inside a brenk.
  for (const auto& h : brenk.at("highlights").as_array()) out.insert(h.at("id").as_int64());
  return out;
}

class ReportTest : public EngineTest {};

TEST_P(ReportTest, DocumentKeysAndFilledBrenks) {
  ProjectDB db(GetParam(), dir_, pg_, "report");
  ASSERT_TRUE(ReportProject().Persist(db.Conn()).ok());
  TolvaneProjectWithReportData report;
  ASSERT_TRUE(report.Load(db.Conn()).ok());
  auto doc = boost::json::parse(report.ToJSON()).as_object();

  EXPECT_EQ(Keys(doc), (std::vector<std::string>{
                           "project", "highlights_coverage_by_author",
                           "highlights_coverage_by_brenk",
                           "highlights_coverage_by_brenk_and_author", "brenks_with_overlaps",
                           "brenks_with_highlights", "source_metadata_keys_with_overview"}));
  EXPECT_EQ(Keys(doc.at("project").as_object()),
            (std::vector<std::string>{"highlights", "group_brenks", "groups", "memos",
                                      "preferences", "question_answers", "questions",
                                      "brenk_shortcut_keys", "brenks", "sources",
                                      "source_metadatas", "source_metadata_keys",
                                      "source_metadata_values", "chat_messages"}));

  // the snapshot inside shows brenks without highlights; the report list fills them
  for (const auto& b : doc.at("project").at("brenks").as_array()) {
    // The project part is a plain snapshot, so brenk highlights stay null there. Only
    // brenks_with_highlights fills them.
    EXPECT_TRUE(b.at("highlights").is_null());
  }
  const auto& brenks = doc.at("brenks_with_highlights").as_array();
  ASSERT_EQ(brenks.size(), 3u);
  EXPECT_EQ(brenks[0].at("id"), 1);
  EXPECT_EQ(HighlightIDs(brenks[0]), (std::set<std::int64_t>{1, 7}));
  EXPECT_EQ(brenks[1].at("id"), 2);
  EXPECT_EQ(HighlightIDs(brenks[1]), (std::set<std::int64_t>{-3, 8}));
  // Both highlights were stored with an empty color, and each comes back with brenk 2's color.
  for (const auto& h : brenks[1].at("highlights").as_array()) EXPECT_EQ(h.at("color"), "#00ff00");
  EXPECT_EQ(brenks[2].at("id"), 3);
  EXPECT_TRUE(brenks[2].at("highlights").as_array().empty());

  // every brenk in the coverage by brenk, also the one without highlights
  const auto& by_brenk = doc.at("highlights_coverage_by_brenk").as_array();
  ASSERT_EQ(by_brenk.size(), 3u);
  // len adds the highlight lengths of the brenk without merging overlaps. Brenk 1 gives 12 + 100 =
  // 112; brenk 2 gives 3 + 5 = 8, not the 6 that the covered range 40 to 46 would give.
  EXPECT_EQ(by_brenk[0].at("len"), 112);
  EXPECT_EQ(by_brenk[1].at("len"), 8);
  EXPECT_EQ(by_brenk[2].at("brenkId"), 3);
  EXPECT_EQ(by_brenk[2].at("count"), 0);
  EXPECT_EQ(Keys(by_brenk[0].as_object()),
            (std::vector<std::string>{"brenkId", "author", "len", "totalLen", "count"}));

  const auto& by_author = doc.at("highlights_coverage_by_author").as_array();
  ASSERT_EQ(by_author.size(), 3u);
  EXPECT_EQ(by_author[0].at("author"), "bob");
  // Bob's highlights 7 and 8 add up to 100 + 5 = 105. totalLen is all four lengths: 12 + 100 + 3 +
  // 5 = 120.
  EXPECT_EQ(by_author[0].at("len"), 105);
  EXPECT_EQ(by_author[0].at("totalLen"), 120);

  // Only brenk 2 is listed. Brenk 1's highlights, 0 to 12 and 5 to 105, overlap in range but
  // differ in their other numeric fields.
  EXPECT_EQ(doc.at("brenks_with_overlaps"), boost::json::parse("[2]"));

  const auto& keys = doc.at("source_metadata_keys_with_overview").as_array();
  ASSERT_EQ(keys.size(), 2u);
  ASSERT_TRUE(keys[0].as_object().contains("metadata_overview"));
  // The "age" key's overview carries the stored value "42".
  EXPECT_EQ(keys[0].at("metadata_overview").at(0).at("value"), "42");
  // A key without an overview has no such member at all, not an empty list.
  EXPECT_FALSE(keys[1].as_object().contains("metadata_overview"));
}

TEST_P(ReportTest, EmptyProjectGivesEmptyLists) {
  ProjectDB db(GetParam(), dir_, pg_, "empty-report");
  TolvaneProjectWithReportData report;
  ASSERT_TRUE(report.Load(db.Conn()).ok());
  std::string text = report.ToJSON();
  // In an empty report, every list inside the project is "[]" followed by a comma, except the
  // last, which is "[]}". So the first "]}" ends the project object, and +1 starts the tail at its
  // closing brace.
  EXPECT_EQ(text.substr(text.find("]}") + 1),
            R"(},"highlights_coverage_by_author":[],"highlights_coverage_by_brenk":[],)"
            R"("highlights_coverage_by_brenk_and_author":[],"brenks_with_overlaps":[],)"
            R"("brenks_with_highlights":[],"source_metadata_keys_with_overview":[]})");
}

// Each test runs once per engine, and the engine's name is the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, ReportTest, ::testing::ValuesIn(Engines()),
                         [](const auto& info) { return EngineName(info.param); });

}  // namespace
}  // namespace snapshot_test
