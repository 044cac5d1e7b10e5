/*
 * Fills a SQLite project file with fixed records through the models layer. It opens the file,
 * inserts the rows of each table with InsertMany and closes the file. Row IDs are given out of
 * order and one group name holds "&" and "<", so exports show the stored order and the escaping of
 * such text.
 */
#include "seed.hpp"

#include <gtest/gtest.h>

#include "models/db_wrapper.hpp"
#include "models/types/records.hpp"
#include "storage/mapper.hpp"

namespace e2e {

namespace {

// Day 1 is the base value plus 36000 seconds, and each later day adds 86400. For example, Day(3)
// is the base plus 2 × 86400 + 36000.
json::Time Day(int day) {
  json::Time t;
  t.unix_seconds = 1704067200 + static_cast<std::int64_t>(day - 1) * 86400 + 36000;  // 2024-01-<day>T10:00:00Z
  return t;
}

}  // namespace

void SeedProject(const std::string& path) {
  using namespace models::types;
  models::DBWrapper db = models::NewDBWrapper("sqlite3");
  // ASSERT_TRUE in a void function returns from SeedProject when the file does not open.
  ASSERT_TRUE(db.Open(path, "").ok()) << path;
  storage::Executor& x = *db.DB();
  // ASSERT_TRUE here returns only from the lambda, so a failed insert is recorded and seeding goes
  // on with the next table.
  auto put = [&](const auto& rows) { ASSERT_TRUE(storage::InsertMany(x, rows).ok()); };
  put(std::vector<Group>{{7, "seven"}, {2, "two"}, {5, "five & <more>"}});
  put(std::vector<GroupBrenk>{{1, 2, 10}, {3, 5, 11}});
  put(std::vector<Preference>{{"b", "2"}, {"a+b", "plus"}, {"a", "1"}});
  put(std::vector<models::types::Question>{{1, "Q1", 3}, {2, "Q2", 1}, {3, "Q3", 2}});
  put(std::vector<BrenkShortcutKey>{{"k", 10}, {"c", 11}});
  {
    SourceMetadataKey age;
    age.ID = 4;
    age.Key = "Age";
    age.MultipleChoice = true;
    SourceMetadataKey city;
    city.ID = 2;
    city.Key = "City";
    city.MultipleChoice = false;
    city.SortValuesAlphabetically = true;
    put(std::vector<SourceMetadataKey>{age, city});
  }
  put(std::vector<SourceMetadataValue>{{1, 3, "x"}, {2, 3, "y"}, {3, 4, "x"}, {6, 3, "x"}});
  put(std::vector<ChatMessage>{{1, "ann", "hi", Day(2)}, {5, "bob", "later", Day(3)}, {3, "cy", "first", Day(1)}});
  (void)db.Close();
}

}  // namespace e2e
