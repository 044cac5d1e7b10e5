// The source window answered by index: the indexes an open adds, the plan that ranges over them,
// and the window statement giving exactly the rows of the statement it stands for (the one
// without the range on start) on fixtures and on a generated project at random windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "models/queries/highlight_queries.hpp"
#include "project_db.hpp"
#include "storage/mapper.hpp"

namespace models::testing {
namespace {

namespace q = models::queries;

// The window statement as first written, with the values bound in place of "%[1]d" (offset),
// "%[2]d" (length) and the two "?" (source, question): the reference of the equality tests.
struct Reference {
  std::string sql;
  storage::Values args;
};

Reference ReferenceWindow(bool sqlite, bool memo, const q::SourceWindow& w) {
  const std::string cols = memo ? "\"memoId\", \"author\", \"content\", \"questionId\", \"sourceId\""
                                : "\"highlightId\", \"author\", \"questionId\", \"brenkId\", \"sourceId\"";
  const std::string tail = memo ? "timestamp" : "timestamp, color";
  const std::string from = memo ? "tbl_memo" : "v_highlight";
  std::string text;
  if (sqlite) {
    text = "SELECT " + cols + ",\n offset_start AS start, offset_length AS length, " + tail +
           "\nFROM (\nSELECT t1.*,\nMAX(0, t1.start-%[1]d) AS offset_start,\n"
           "MIN(t1.start+t1.length-%[1]d, %[2]d) AS offset_end,\n"
           "MIN(t1.start+t1.length-%[1]d, %[2]d)-MAX(0, t1.start-%[1]d) AS offset_length\n"
           "FROM " + from + " AS t1\nWHERE t1.\"sourceId\"=?\nAND t1.\"questionId\"=?\n"
           "AND offset_start >= 0\nAND offset_end > offset_start\nAND offset_start < (%[1]d+%[2]d)\n"
           "ORDER BY offset_start, offset_end)";
  } else {
    text = "SELECT " + cols + ",\n offset_start AS start, offset_length AS length, " + tail +
           "\nFROM (\nSELECT t1.*,\nGREATEST(0, t1.start-%[1]d) AS offset_start,\n"
           "LEAST(t1.start+t1.length-%[1]d, %[2]d) AS offset_end,\n"
           "LEAST(t1.start+t1.length-%[1]d, %[2]d)-GREATEST(0, t1.start-%[1]d) AS offset_length\n"
           "FROM " + from + " AS t1\nWHERE t1.\"sourceId\"=?\nAND t1.\"questionId\"=?\n"
           "AND GREATEST(0, t1.start-%[1]d) >= 0\n"
           "AND LEAST(t1.start+t1.length-%[1]d, %[2]d) > GREATEST(0, t1.start-%[1]d)\n"
           "AND GREATEST(0, t1.start-%[1]d) < (%[1]d+%[2]d)\n"
           "ORDER BY offset_start, offset_end) AS a";
  }
  const std::string number = sqlite ? "?" : "CAST(? AS BIGINT)";
  Reference r;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 5, "%[1]d") == 0 || text.compare(i, 5, "%[2]d") == 0) {
      r.args.emplace_back(text[i + 2] == '1' ? w.offset : w.length);
      r.sql += number;
      i += 5;
    } else if (text[i] == '?') {
      // The first plain "?" is the source, the second the question.
      r.args.emplace_back(r.sql.find("\"questionId\"=") == std::string::npos ? w.sourceID : w.questionID);
      r.sql += '?';
      ++i;
    } else {
      r.sql += text[i++];
    }
  }
  return r;
}

// (id, start, length, source, question, author, color or content): everything a row carries.
using Row = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string, std::string>;

Row RowOf(const types::Highlight& h) {
  return {h.ID, h.Start, h.Length, h.SourceID, h.QuestionID, h.Author, h.Color + "/" + std::to_string(h.BrenkID)};
}
Row RowOf(const types::Memo& m) {
  return {m.ID, m.Start, m.Length, m.SourceID, m.QuestionID, m.Author, m.Content.value_or("<null>")};
}

// Rows in window order (ascending start, then end), compared as sorted sets, since rows that tie
// in both come in an order the database chooses.
template <class T>
std::vector<Row> Checked(const std::vector<T>& rs) {
  std::vector<Row> out;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    if (i > 0) {
      auto prev = std::make_pair(rs[i - 1].Start, rs[i - 1].Start + rs[i - 1].Length);
      auto cur = std::make_pair(rs[i].Start, rs[i].Start + rs[i].Length);
      EXPECT_LE(prev, cur) << "rows out of window order at " << i;
    }
    out.push_back(RowOf(rs[i]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class WindowIndexTest : public OpenProjectDBTest {
 protected:
  std::int64_t IndexCount(const std::string& name) {
    return Scalar(IsSQLite() ? "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?"
                             : "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?",
                  {name});
  }

  void Insert(bool memo, std::int64_t id, std::int64_t brenk, std::int64_t source, std::int64_t question,
              std::int64_t start, std::int64_t length) {
    if (memo) {
      Exec("INSERT INTO tbl_memo (\"memoId\", author, content, \"questionId\", \"sourceId\", start, length, timestamp) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, '2023-05-30 12:00:00+00:00')",
           {id, "m" + std::to_string(id % 3), id % 4 ? storage::Value("note " + std::to_string(id)) : storage::Value(),
            question, source, start, length});
    } else {
      Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, "
           "length, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, '2023-05-30 12:00:00+00:00')",
           {id, "a" + std::to_string(id % 5), question, brenk, source, start, length});
    }
  }

  // Brenks 1..20 with colors; highlights of brenk 21 have no brenk row and are not in the view.
  void Brenks() {
    std::string sql = "INSERT INTO tbl_brenk (\"brenkId\", author, color, \"parentBrenkId\", x, y) VALUES ";
    for (int b = 1; b <= 20; ++b) sql += (b > 1 ? ", (" : "(") + std::to_string(b) + ", 'ann', '#" + std::to_string(100 + b) + "', -1, 0, 0)";
    Exec(sql);
  }

  // Both reads against the reference statement at one window.
  void ExpectSame(const q::SourceWindow& w) {
    SCOPED_TRACE(::testing::Message() << "source " << w.sourceID << " question " << w.questionID << " window "
                                      << w.offset << "+" << w.length);
    Reference h = ReferenceWindow(IsSQLite(), false, w);
    auto wantH = storage::Select<types::Highlight>(DB(), h.sql, h.args);
    ASSERT_TRUE(wantH) << wantH.error().Message();
    EXPECT_EQ(Checked(q::HighlightListWithOffset(DB(), IsSQLite(), w)), Checked(*wantH));
    Reference m = ReferenceWindow(IsSQLite(), true, w);
    auto wantM = storage::Select<types::Memo>(DB(), m.sql, m.args);
    ASSERT_TRUE(wantM) << wantM.error().Message();
    EXPECT_EQ(Checked(q::MemoListWithOffset(DB(), IsSQLite(), w)), Checked(*wantM));
  }
};

TEST_P(WindowIndexTest, OpenAddsTheIndexesOnceAndKeepsThem) {
  for (const char* name : {"tolvane_highlight_window", "tolvane_memo_window"}) {
    EXPECT_EQ(IndexCount(name), 1) << name;
  }
  // A project whose index was dropped gets it back at the next open; a second open adds nothing.
  Exec("DROP INDEX tolvane_highlight_window");
  ASSERT_TRUE(Main().Close().ok());
  OpenMain(Main());
  OpenMain(Main());
  EXPECT_EQ(IndexCount("tolvane_highlight_window"), 1);
  EXPECT_EQ(Scalar(IsSQLite() ? "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'tolvane%'"
                              : "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() "
                                "AND indexname LIKE 'tolvane%'"),
            2);
}

// The plan of the window ranges over the index instead of reading every highlight.
TEST_P(WindowIndexTest, WindowRangesOverTheIndex) {
  if (!IsSQLite()) GTEST_SKIP() << "the PostgreSQL planner scans tables this small";
  for (bool memo : {false, true}) {
    const std::string sql = "EXPLAIN QUERY PLAN " + std::string(q::WindowStatement(memo, true));
    // The values do not matter to the plan: one for each "?".
    storage::Values args(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')), storage::Value(1));
    auto plan = DB().Query(sql, args);
    ASSERT_TRUE(plan) << plan.error().Message();
    std::string text;
    for (std::size_t r = 0; r < plan->Size(); ++r) text += plan->At(r, 3).AsText().value_or("") + "\n";
    EXPECT_THAT(text, ::testing::HasSubstr(memo ? "USING INDEX tolvane_memo_window (sourceId=? AND questionId=? AND start<?)"
                                                : "USING INDEX tolvane_highlight_window (sourceId=? AND questionId=? AND start<?)"))
        << text;
  }
}

// Ties, edges, zero and negative lengths, negative starts and offsets, a highlight whose brenk is
// gone, and windows around all of them.
TEST_P(WindowIndexTest, SameRowsAsTheReferenceOnEdges) {
  Brenks();
  struct H {
    std::int64_t brenk, start, length;
  };
  const H hs[] = {
      {1, 0, 10},  {2, 0, 10},  {3, 0, 10},   // ties
      {1, 10, 0},  {2, 10, 5},  {3, 15, 0},   // zero lengths at and inside edges
      {4, -20, 30}, {5, -5, 5},  {6, -10, 0},  // negative starts
      {7, 5, -3},  {8, 100, 50}, {9, 149, 1}, {10, 150, 1}, {21, 20, 10},
      {11, 99, 2}, {12, 95, 200}, {13, 40, 60}, {14, 40, 60}, {15, 200, 0},
  };
  std::int64_t id = 1;
  for (const H& h : hs) {
    Insert(false, id, h.brenk, 1, 1, h.start, h.length);
    Insert(true, id, h.brenk, 1, 1, h.start, h.length);
    ++id;
  }
  Insert(false, id, 1, 1, 2, 0, 100);  // other question
  Insert(false, id + 1, 1, 2, 1, 0, 100);  // other source
  for (std::int64_t o : {-30, -10, -5, -1, 0, 1, 5, 10, 15, 40, 95, 99, 100, 149, 150, 151}) {
    for (std::int64_t l : {-10, 0, 1, 5, 10, 50, 100, 1000}) ExpectSame({1, 1, o, l});
  }
  ExpectSame({1, 2, 0, 100});
  ExpectSame({2, 1, 0, 100});
  ExpectSame({3, 1, 0, 100});
}

// A generated project (sources of 5,000 positions, highlights and memos at random, many per
// position, some of length 0 or of a brenk that is gone) at a few hundred random windows.
TEST_P(WindowIndexTest, SameRowsAsTheReferenceAtRandomWindows) {
  Brenks();
  std::mt19937_64 rnd(20261214);
  auto between = [&](std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rnd() % static_cast<std::uint64_t>(hi - lo + 1));
  };
  constexpr int kSources = 6, kQuestions = 3, kRows = 6000;
  std::vector<types::Highlight> highlights;
  std::vector<types::Memo> memos;
  for (int i = 1; i <= kRows; ++i) {
    std::int64_t length = between(0, 9) == 0 ? 0 : between(1, 400);
    std::int64_t start = between(0, 20) == 0 ? between(-50, 0) : between(0, 5000 - length);
    types::Highlight h{};
    h.ID = i;
    h.Author = "a" + std::to_string(i % 7);
    h.QuestionID = between(1, kQuestions);
    h.BrenkID = between(1, 21);
    h.SourceID = between(1, kSources);
    h.Start = start;
    h.Length = length;
    h.Timestamp.unix_seconds = 1700000000 + i;
    highlights.push_back(h);
    if (i % 3 == 0) {
      types::Memo m{};
      m.ID = i;
      m.Author = h.Author;
      if (i % 2) m.Content = "memo " + std::to_string(i);
      m.QuestionID = h.QuestionID;
      m.SourceID = h.SourceID;
      m.Start = between(-20, 5000);
      m.Length = between(0, 300);
      m.Timestamp = h.Timestamp;
      memos.push_back(m);
    }
  }
  ASSERT_TRUE(storage::InsertMany(DB(), highlights).ok());
  ASSERT_TRUE(storage::InsertMany(DB(), memos).ok());
  for (int i = 0; i < 300; ++i) {
    q::SourceWindow w{between(1, kSources + 1), between(1, kQuestions), between(-600, 5200),
                      between(0, 15) == 0 ? between(-100, 0) : between(1, 3000)};
    ExpectSame(w);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, WindowIndexTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace models::testing
