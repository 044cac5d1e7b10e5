// Answers with their question and the metadata reads for reports, on both engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "models/queries/question_answer_queries.hpp"
#include "models/queries/source_metadata_queries.hpp"
#include "project_db.hpp"

namespace models::testing {
namespace {

class MetadataQueriesTest : public OpenProjectDBTest {
 protected:
  // Sources 1-4. Key 1 "gender": values 10 "f" (source 1), 11 "m" (sources 2, 3, 4), 12 "x"
  // (none). Key 2 "city": value 20 "Oslo" and 21 "Bergen", both on source 1; 22 "Oslo" again on
  // source 2. Key 3 "unused" with value 30 and no assignment. Assignment 9 of source 4 names a
  // value that does not exist.
  void Seed() {
    Exec("INSERT INTO tbl_source (\"sourceId\", author, icon, title) VALUES (1, 'a', 'i', 'S1'), (2, 'a', 'i', 'S2'), "
         "(3, 'a', 'i', 'S3'), (4, 'a', 'i', 'S4')");
    Exec("INSERT INTO tbl_source_metadata_key (\"keyId\", key) VALUES (1, 'gender'), (2, 'city'), (3, 'unused')");
    Exec("INSERT INTO tbl_source_metadata_value (\"valueId\", \"keyId\", value) VALUES (10, 1, 'f'), (11, 1, 'm'), "
         "(12, 1, 'x'), (20, 2, 'Oslo'), (21, 2, 'Bergen'), (22, 2, 'Oslo'), (30, 3, 'u')");
    Exec("INSERT INTO tbl_source_metadata (\"metadataId\", author, \"keyId\", \"sourceId\", \"valueId\") VALUES "
         "(1, 'a', 1, 1, 10), (2, 'a', 1, 2, 11), (3, 'a', 1, 3, 11), (4, 'a', 1, 4, 11), "
         "(5, 'a', 2, 1, 20), (6, 'a', 2, 1, 21), (7, 'a', 2, 2, 22), (9, 'a', 2, 4, 99)");
  }
};

TEST_P(MetadataQueriesTest, ListForReport) {
  Seed();
  using Row = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string, std::string>;
  auto rows = [this](std::int64_t source) {
    std::vector<Row> out;
    for (const auto& r : queries::SourceMetadataListForReport(DB(), source)) {
      EXPECT_EQ(r.SourceID, source);
      EXPECT_EQ(r.Author, "a");
      EXPECT_EQ(r.ValueOccurrences, 0);
      EXPECT_EQ(r.ValueFactor, 0.0);
      out.emplace_back(r.ID, r.KeyID, r.ValueID, r.Key, r.Value);
    }
    return out;
  };
  // By key, then by value text.
  EXPECT_EQ(rows(1), (std::vector<Row>{{1, 1, 10, "gender", "f"}, {6, 2, 21, "city", "Bergen"}, {5, 2, 20, "city", "Oslo"}}));
  // A missing value row leaves its text empty.
  EXPECT_EQ(rows(4), (std::vector<Row>{{4, 1, 11, "gender", "m"}, {9, 2, 99, "city", ""}}));
  EXPECT_EQ(rows(7), std::vector<Row>{});
}

TEST_P(MetadataQueriesTest, OverviewOfAKey) {
  Seed();
  using Row = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::int64_t, std::int64_t,
                         std::int64_t, double, double>;
  auto rows = [this](std::int64_t key) {
    std::vector<Row> out;
    for (const auto& r : queries::SourceMetadataOverviewForKeyID(DB(), key)) {
      EXPECT_EQ(r.KeyID, key);
      EXPECT_EQ(r.ID, 0);
      out.emplace_back(r.ValueID, r.Key, r.Value, r.SourcesCount, r.ValueOccurrences, r.KeyOccurences,
                       r.SourcesOccurences, r.ValueFactor, r.KeyFactor);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // A value without assignments is listed with zeros, since its key has others.
  EXPECT_EQ(rows(1), (std::vector<Row>{{10, "gender", "f", 4, 1, 4, 4, 0.25, 0.25},
                                       {11, "gender", "m", 4, 3, 4, 4, 0.75, 0.75},
                                       {12, "gender", "x", 4, 0, 4, 4, 0.0, 0.0}}));
  EXPECT_EQ(rows(2), (std::vector<Row>{{20, "city", "Oslo", 4, 1, 4, 3, 0.25, 0.25},
                                       {21, "city", "Bergen", 4, 1, 4, 3, 0.25, 0.25},
                                       {22, "city", "Oslo", 4, 1, 4, 3, 0.25, 0.25}}));
  // A key without any assignment, and one that does not exist.
  EXPECT_EQ(rows(3), std::vector<Row>{});
  EXPECT_EQ(rows(8), std::vector<Row>{});
  // Assignments left over in a project without sources: the factors are 0.0 on both engines.
  Exec("DELETE FROM tbl_source");
  auto none = queries::SourceMetadataOverviewForKeyID(DB(), 1);
  ASSERT_EQ(none.size(), 3u);
  for (const auto& r : none) {
    EXPECT_EQ(r.SourcesCount, 0);
    EXPECT_EQ(r.ValueFactor, 0.0);
  }
}

TEST_P(MetadataQueriesTest, OverviewOverTheHighlightsOfBrenks) {
  Seed();
  // Brenk 5: two highlights in source 1 (values f; Oslo and Bergen), one in source 2 (m; Oslo).
  // Brenk 6: one highlight in source 3 (m), one in source 7 (no metadata). Brenk 7: none.
  Exec("INSERT INTO tbl_highlight (\"highlightId\", author, \"brenkId\", \"sourceId\", \"questionId\", start, length) "
       "VALUES (1, 'a', 5, 1, 1, 0, 5), (2, 'a', 5, 1, 1, 9, 5), (3, 'a', 5, 2, 1, 0, 5), (4, 'a', 6, 3, 1, 0, 5), "
       "(5, 'a', 6, 7, 1, 0, 5)");
  using Row = std::tuple<std::string, std::int64_t, std::int64_t>;
  auto rows = [this](std::int64_t key, std::vector<std::int64_t> brenks) {
    std::vector<Row> out;
    for (const auto& r : queries::SourceMetadataOverviewForKeyAndBrenksID(DB(), key, brenks)) {
      EXPECT_EQ(r.ValueID, 0);
      EXPECT_EQ(r.KeyID, 0);
      out.emplace_back(r.Value, r.ValueOccurrences, r.SourcesOccurences);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* name;
    std::int64_t key;
    std::vector<std::int64_t> brenks;
    std::vector<Row> want;
  };
  const Case cases[] = {
      {"one brenk", 1, {5}, {{"f", 2, 3}, {"m", 1, 3}}},
      // A source with two values of the key counts its highlights once in each; equal texts
      // of different values are one row.
      {"two values on one source", 2, {5}, {{"Bergen", 2, 3}, {"Oslo", 3, 3}}},
      {"two brenks", 1, {5, 6}, {{"f", 2, 5}, {"m", 2, 5}}},
      {"repeated and unknown brenks", 1, {6, 6, 99}, {{"m", 1, 2}}},
      {"a brenk without highlights", 1, {7}, {}},
      {"a key without assignments", 3, {5, 6}, {}},
      {"no brenks", 1, {}, {}},
      {"negative identifiers", 1, {-1, 5}, {{"f", 2, 3}, {"m", 1, 3}}},
  };
  // The reference statement, which reads the brenks' highlights twice.
  auto reference = [this](std::int64_t key, const std::vector<std::int64_t>& brenks) {
    const std::string in = queries::IntegerList(brenks);
    const std::string sql =
        "SELECT\n"
        "COUNT(\"highlightId\") AS \"valueOccurrences\", value, \"sourcesOccurrences\"\n"
        "FROM tbl_source_metadata_value,\n"
        "( SELECT COUNT(\"highlightId\") AS \"sourcesOccurrences\" FROM tbl_highlight WHERE \"brenkId\" in (" + in +
        ")) AS so,\n"
        "( SELECT * FROM tbl_source_metadata,\n"
        "( SELECT \"highlightId\", \"brenkId\", \"sourceId\"\n"
        "FROM tbl_highlight WHERE \"brenkId\" IN (" + in + ")) AS a\n"
        "WHERE\n"
        "a.\"sourceId\" = tbl_source_metadata.\"sourceId\" AND \"keyId\" = ?\n"
        ") AS b\n"
        "WHERE tbl_source_metadata_value.\"valueId\" = b.\"valueId\"\n"
        "GROUP BY value, \"sourcesOccurrences\"";
    std::vector<Row> out;
    auto read = storage::Select<types::SourceMetadataExtended>(DB(), sql, {key});
    EXPECT_TRUE(read);
    if (!read) return out;
    for (const auto& r : *read) {
      out.emplace_back(r.Value, r.ValueOccurrences, r.SourcesOccurences);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(c.key, c.brenks), c.want);
    if (!c.brenks.empty()) {
      EXPECT_EQ(reference(c.key, c.brenks), c.want);
    }
  }
}

TEST(IntegerList, DecimalsSeparatedByCommaAndBlank) {
  EXPECT_EQ(queries::IntegerList({}), "");
  EXPECT_EQ(queries::IntegerList(std::vector<std::int64_t>{4}), "4");
  EXPECT_EQ(queries::IntegerList(std::vector<std::int64_t>{4, 9, -1, 9223372036854775807}),
            "4, 9, -1, 9223372036854775807");
}

TEST_P(MetadataQueriesTest, AnswersWithTheirQuestion) {
  Exec("INSERT INTO tbl_question (\"questionId\", question, \"questionOrder\") VALUES (1, 'Why?', 2), (2, 'How?', 1), "
       "(3, 'When?', 3)");
  Exec("INSERT INTO tbl_question_answer (\"answerId\", answer, author, \"questionId\", \"sourceId\") VALUES "
       "(1, 'because', 'a', 1, 5), (2, 'so', 'a', 2, 5), (3, 'later', 'a', 3, 6), (4, 'lost', 'a', 9, 5), "
       "(5, 'zero', 'a', 3, 0)");
  using Row = std::pair<std::int64_t, std::string>;  // answer, question
  auto rows = [this](std::int64_t source, std::int64_t question, std::int64_t answer) {
    std::vector<Row> out;
    for (const auto& r : queries::QuestionAnswerWithQuestionList(DB(), source, question, answer)) {
      out.emplace_back(r.ID, r.Question);
    }
    return out;
  };
  struct Case {
    std::int64_t source, question, answer;
    std::vector<Row> want;
  };
  // In question order; the answer whose question is gone is missing; 0 is a value, -1 none.
  const Case cases[] = {
      {-1, -1, -1, {{2, "How?"}, {1, "Why?"}}},
      {5, -1, -1, {{2, "How?"}, {1, "Why?"}}},
      {0, -1, -1, {{5, "When?"}}},
      {-1, 1, -1, {{1, "Why?"}}},
      {-1, -1, 2, {{2, "How?"}}},
      {5, 2, 1, {}},
      {-1, 9, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source << " " << c.question << " " << c.answer);
    std::vector<Row> got = rows(c.source, c.question, c.answer);
    if (c.source == -1 && c.question == -1 && c.answer == -1) {
      // Questions 3 holds two answers (sources 6 and 0), in the database's order.
      ASSERT_EQ(got.size(), 4u);
      EXPECT_EQ(std::vector<Row>(got.begin(), got.begin() + 2), c.want);
      EXPECT_EQ(got[2].second, "When?");
      EXPECT_EQ(got[3].second, "When?");
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  auto full = queries::QuestionAnswerWithQuestionList(DB(), 6, -1, -1);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].Answer, "later");
  EXPECT_EQ(full[0].Author, "a");
  EXPECT_EQ(full[0].QuestionID, 3);
  EXPECT_EQ(full[0].SourceID, 6);
}

TEST_P(MetadataQueriesTest, FailedStatementsGiveEmptyLists) {
  Seed();
  Exec("DROP VIEW v_metadata_overview");
  Exec("ALTER TABLE tbl_source_metadata RENAME TO gone");
  Exec("ALTER TABLE tbl_question RENAME TO gone_too");
  EXPECT_TRUE(queries::SourceMetadataListForReport(DB(), 1).empty());
  EXPECT_TRUE(queries::SourceMetadataOverviewForKeyID(DB(), 1).empty());
  EXPECT_TRUE(queries::SourceMetadataOverviewForKeyAndBrenksID(DB(), 1, std::vector<std::int64_t>{1}).empty());
  EXPECT_TRUE(queries::QuestionAnswerWithQuestionList(DB(), -1, -1, -1).empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, MetadataQueriesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         EngineName);

}  // namespace
}  // namespace models::testing
