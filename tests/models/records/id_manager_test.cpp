/*
 * Checks IDManager's per-kind identifier counters on each engine. It covers how the counters seed
 * from the highest stored key of each record table, how Get with true allocates the next value
 * while false only reads it, and how Raise, Observe and CreateWithNewID keep new identifiers clear
 * of rows stored by clients or by a second manager on the same database. Each test starts from a
 * fully migrated schema, and tests that need a second handle open it through db_ and close it at
 * the end.
 */
#include "models/id_manager.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "models/types/records.hpp"
#include "storage/mapper.hpp"
#include "storage/test_db.hpp"

namespace {

using models::IDKind;
using models::IDManager;
using namespace models::types;

// Migration runs only when the base SetUp neither skipped nor failed, so a skipped engine touches
// no database.
class IDManagerTest : public testdb::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MigrateAll(Conn()).ok());
  }

  // Stores highlights under chosen identifiers without any manager, so only seeding from the table
  // can learn of them.
  void StoreHighlights(std::initializer_list<std::int64_t> ids) {
    for (std::int64_t id : ids) {
      Highlight h;
      h.ID = id;
      ASSERT_TRUE(h.CreateOrUpdate(Conn()).ok());
    }
  }
};

TEST_P(IDManagerTest, SeedsFromTheHighestStoredIdentifier) {
  StoreHighlights({3, 7, 5});
  ChatMessage m;
  m.ID = 12;
  ASSERT_TRUE(storage::Insert(Conn(), m).ok());
  testing::internal::CaptureStdout();
  auto ids = models::NewIDManager(Conn());
  std::string printed = testing::internal::GetCapturedStdout();
  // NewIDManager prints every counter in kind order: highlights 3, 7 and 5 seed 7 first, and chat
  // message 12 comes last.
  EXPECT_EQ(printed, "{7 0 0 0 0 0 0 0 0 0 0 12}\n");
  // false reads the counter; true advances it and returns the new value, so 7 becomes 8, and the
  // next read also gives 8.
  EXPECT_EQ(ids->GetHighlightID(false), 7);
  EXPECT_EQ(ids->GetHighlightID(true), 8);
  EXPECT_EQ(ids->GetHighlightID(false), 8);
  EXPECT_EQ(ids->GetChatMessageID(true), 13);
  EXPECT_EQ(ids->GetBrenkID(false), 0);
}

TEST_P(IDManagerTest, EmptyProjectStartsAtZeroAndAllocatesOne) {
  IDManager ids;
  ids.reset(Conn());
  for (std::size_t k = 0; k < models::kIDKindCount; ++k) {
    EXPECT_EQ(ids.Get(static_cast<IDKind>(k), false), 0);
    // Each kind starts at 0 and gives 1 on its first allocation, so the metadata value counter
    // then reads 1.
    EXPECT_EQ(ids.Get(static_cast<IDKind>(k), true), 1);
  }
  EXPECT_EQ(ids.GetSourceMetadataValueID(false), 1);
}

template <class R>
void StoreWithID(storage::Executor& db, std::int64_t id) {
  R rec{};
  // The key is set through the schema, so one template serves every record type.
  R::Schema().SetKey(rec, id);
  ASSERT_TRUE(storage::Insert(db, rec).ok()) << R::TableName();
}

// Every kind reads its own table: each table holds a different highest identifier, so a kind
// mapped to another kind's table, or a getter to another kind, shows in its figure.
TEST_P(IDManagerTest, EveryKindSeedsFromItsOwnTable) {
  StoreWithID<Highlight>(Conn(), 101);
  StoreWithID<Brenk>(Conn(), 102);
  StoreWithID<GroupBrenk>(Conn(), 103);
  StoreWithID<Group>(Conn(), 104);
  StoreWithID<Memo>(Conn(), 105);
  StoreWithID<Source>(Conn(), 106);
  StoreWithID<Question>(Conn(), 107);
  StoreWithID<QuestionAnswer>(Conn(), 108);
  StoreWithID<SourceMetadata>(Conn(), 109);
  StoreWithID<SourceMetadataKey>(Conn(), 110);
  StoreWithID<SourceMetadataValue>(Conn(), 111);
  StoreWithID<ChatMessage>(Conn(), 112);
  ASSERT_FALSE(HasFatalFailure());
  testing::internal::CaptureStdout();
  auto ids = models::NewIDManager(Conn());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{101 102 103 104 105 106 107 108 109 110 111 112}\n");

  struct Case {
    const char* name;
    IDKind kind;          // the kind of the record type
    std::int64_t (IDManager::*get)(bool);
    std::int64_t want;
  };
  const Case cases[] = {
      {"highlight", models::IDKindOf<Highlight>::value, &IDManager::GetHighlightID, 101},
      {"brenk", models::IDKindOf<Brenk>::value, &IDManager::GetBrenkID, 102},
      {"group brenk", models::IDKindOf<GroupBrenk>::value, &IDManager::GetGroupBrenkID, 103},
      {"group", models::IDKindOf<Group>::value, &IDManager::GetGroupID, 104},
      {"memo", models::IDKindOf<Memo>::value, &IDManager::GetMemoID, 105},
      {"source", models::IDKindOf<Source>::value, &IDManager::GetSourceID, 106},
      {"question", models::IDKindOf<Question>::value, &IDManager::GetQuestionID, 107},
      {"question answer", models::IDKindOf<QuestionAnswer>::value, &IDManager::GetQuestionAnswerID, 108},
      {"source metadata", models::IDKindOf<SourceMetadata>::value, &IDManager::GetSourceMetadataID, 109},
      {"metadata key", models::IDKindOf<SourceMetadataKey>::value, &IDManager::GetSourceMetadataKeyID, 110},
      {"metadata value", models::IDKindOf<SourceMetadataValue>::value,
       &IDManager::GetSourceMetadataValueID, 111},
      {"chat message", models::IDKindOf<ChatMessage>::value, &IDManager::GetChatMessageID, 112},
  };
  std::set<IDKind> kinds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kinds.insert(c.kind);
    EXPECT_EQ(ids->Get(c.kind, false), c.want);
    EXPECT_EQ(((*ids).*c.get)(false), c.want);
  }
  // The twelve cases must name kIDKindCount distinct kinds, so no kind is left untested or tested
  // twice.
  EXPECT_EQ(kinds.size(), models::kIDKindCount);
  // Allocating one kind moves no other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(((*ids).*c.get)(true), c.want + 1);
    for (const Case& other : cases) {
      // Only cases later in the array are still at their seed, because each earlier one has
      // already allocated once.
      if (&other > &c) {
        EXPECT_EQ(ids->Get(other.kind, false), other.want) << other.name;
      }
    }
  }
}

// The dropped memo table seeds its counter with 0 and no error, and other kinds still seed from
// their tables.
TEST_P(IDManagerTest, UnreadableTableSeedsZeroWithoutError) {
  StoreHighlights({4});
  ASSERT_TRUE(Conn().Exec("DROP TABLE tbl_memo").ok());
  IDManager ids;
  ids.reset(Conn());
  EXPECT_EQ(ids.GetMemoID(false), 0);
  EXPECT_EQ(ids.GetHighlightID(false), 4);
}

// Eight threads each allocate 2000 highlight identifiers. The 16000 results must be distinct and
// span exactly 1 to 16000, so each allocation counts once and none is lost.
TEST_P(IDManagerTest, ConcurrentAllocationsAreDistinct) {
  IDManager ids;
  ids.reset(Conn());
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, &got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(ids.GetHighlightID(true));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int64_t> all;
  for (const auto& v : got) {
    for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);  // increasing per caller
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  EXPECT_EQ(ids.GetHighlightID(false), kThreads * kEach);
}

// Raise only moves a counter up: 50 gives 51 on allocation, a later 10 leaves 51, and
// Observe<Memo>(60) lifts it so the next allocation is 61.
TEST_P(IDManagerTest, RaiseNeverLowersACounter) {
  IDManager ids;
  ids.reset(Conn());
  ids.Raise(IDKind::kMemo, 50);
  EXPECT_EQ(ids.GetMemoID(true), 51);
  ids.Raise(IDKind::kMemo, 10);
  EXPECT_EQ(ids.GetMemoID(false), 51);
  ids.Observe<Memo>(60);
  EXPECT_EQ(ids.GetMemoID(true), 61);
}

// The counter does not know about a highlight the client stored under its own identifier;
// creating with a fresh identifier must not turn into an update of that highlight.
TEST_P(IDManagerTest, AllocatedIdentifierNeverOverwritesAClientChosenOne) {
  StoreHighlights({7});
  IDManager ids;
  ids.reset(Conn());
  Highlight chosen{8, "client", 1, 1, 1, 100, 5, {}, ""};
  // The counter is still at 7, so its next value is 8, the client's row. CreateWithNewID must find
  // that row and move on to 9, leaving the client's row unchanged.
  ASSERT_TRUE(chosen.CreateOrUpdate(Conn()).ok());  // stored without raising the counter

  Highlight created{0, "new", 2, 2, 2, 0, 1, {}, ""};
  ASSERT_TRUE(models::CreateWithNewID(Conn(), ids, created).ok());
  EXPECT_EQ(created.ID, 9);
  auto kept = storage::FindByKey<Highlight>(Conn(), 8);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Author, "client");
  EXPECT_EQ(kept->Start, 100);
  EXPECT_EQ(storage::FindByKey<Highlight>(Conn(), 9)->Author, "new");
  EXPECT_EQ(ids.GetHighlightID(false), 9);
}

// Two managers on one database (two processes, or two local connections to one file):
// the second finds the first one's row and moves on.
TEST_P(IDManagerTest, CreateUnderAnIdentifierTakenByAnotherHandle) {
  // Both managers seed 0 from the empty table. b's first value, 1, is already a's row, so its
  // create moves on to 2.
  auto other = db_->Open();
  ASSERT_TRUE(other.ok()) << other.error().Message();
  IDManager a, b;
  a.reset(Conn());
  b.reset(**other);

  ChatMessage first;
  first.Message = "from a";
  ASSERT_TRUE(models::CreateWithNewID(Conn(), a, first).ok());
  ChatMessage second;
  second.Message = "from b";
  ASSERT_TRUE(models::CreateWithNewID(**other, b, second).ok());
  EXPECT_EQ(first.ID, 1);
  EXPECT_EQ(second.ID, 2);
  EXPECT_EQ(storage::FindByKey<ChatMessage>(Conn(), 1)->Message, "from a");
  EXPECT_EQ(storage::FindByKey<ChatMessage>(Conn(), 2)->Message, "from b");
  (void)(*other)->Close();
}

TEST_P(IDManagerTest, ConcurrentCreatesFromTwoManagersKeepEveryRow) {
  auto other = db_->Open();
  ASSERT_TRUE(other.ok());
  IDManager a, b;
  a.reset(Conn());
  b.reset(**other);
  // Two threads with separate managers and connections each create 30 memos. Every create must
  // succeed and all 60 rows must be kept, none overwritten.
  constexpr int kEach = 30;
  std::atomic<int> failures{0};
  auto run = [&](storage::Connection& conn, IDManager& ids, const char* who) {
    for (int i = 0; i < kEach; ++i) {
      Memo m;
      m.Author = who;
      if (!models::CreateWithNewID(conn, ids, m).ok()) ++failures;
    }
  };
  std::thread ta(run, std::ref(Conn()), std::ref(a), "a");
  std::thread tb(run, std::ref(**other), std::ref(b), "b");
  ta.join();
  tb.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*storage::Count<Memo>(Conn()), 2 * kEach);
  EXPECT_EQ(*storage::Count<Memo>(Conn(), storage::Where{{"author", "a"}}), kEach);
  (void)(*other)->Close();
}

// Clients read identifiers as 32-bit integers: a counter stops at the largest one instead of
// going past it or wrapping around, and rows stored beyond it (by an older service) do not
// leave the counter without identifiers to hand out.
TEST_P(IDManagerTest, CountersStopAtTheLargestIdentifier) {
  // The two stored identifiers past the largest allowed one are left out of the seed, so it is 4.
  StoreHighlights({4, 9223372036854775807, 2147483648});
  IDManager ids;
  ids.reset(Conn());
  EXPECT_EQ(ids.GetHighlightID(false), 4);
  EXPECT_EQ(ids.GetHighlightID(true), 5);

  ids.Raise(IDKind::kGroup, models::kMaxID - 1);
  EXPECT_EQ(ids.GetGroupID(true), models::kMaxID);
  // At kMaxID every further allocation returns 0 and the counter stays at kMaxID.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ids.GetGroupID(true), 0);
  EXPECT_EQ(ids.GetGroupID(false), models::kMaxID);
  Group g;
  g.Description = "none left";
  // With no identifier left, CreateWithNewID returns an error and no group is stored.
  auto err = models::CreateWithNewID(Conn(), ids, g);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "no identifier left in tbl_level");
  EXPECT_EQ(*storage::Count<Group>(Conn()), 0);
}

TOLVANE_BOTH_ENGINES(IDManagerTest);

}  // namespace
