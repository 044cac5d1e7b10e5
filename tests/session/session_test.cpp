// Sessions: the wake-up signal on its own, and the session manager over a fresh PostgreSQL
// database of the test cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <thread>
#include <vector>

#include "models/config.hpp"
#include "session/session_manager.hpp"
#include "session/signal.hpp"
#include "storage/connection.hpp"
#include "support/project_databases.hpp"

namespace session {
namespace {

using namespace std::chrono_literals;

// A value offered while nobody waits is kept rather than dropped, so the offer still reports true.
// A zero wait takes it at once, and after that the signal is empty again, so a 10 ms wait ends
// with nullopt.
TEST(SignalTest, KeepsOneValueUntilItIsReceived) {
  Signal s;
  EXPECT_TRUE(s.Offer(true));  // nobody waits yet
  EXPECT_EQ(s.ReceiveFor(0ms), std::optional<bool>(true));
  EXPECT_EQ(s.ReceiveFor(10ms), std::nullopt) << "a value is received once";
}

// Close releases any waiter, but a value offered before it is kept and comes out first. Every
// later Receive yields false, and an Offer after the close is refused with false and stores
// nothing.
TEST(SignalTest, CloseReleasesWaitersWithFalseButKeepsAPendingValue) {
  Signal pending;
  pending.Offer(true);
  pending.Close();
  EXPECT_TRUE(pending.Receive()) << "the replacement offered before the close still arrives";
  EXPECT_FALSE(pending.Receive());
  EXPECT_FALSE(pending.Offer(true)) << "no value is taken after the close";
  EXPECT_FALSE(pending.Receive());

  Signal waited;
  std::atomic<int> got{-1};
  // The watcher blocks in Receive with no value pending. The 20 ms sleep lets it start waiting
  // before Close. Close must wake it with false, so got ends as 0, never 1, and never stays at -1.
  std::thread watcher([&] { got = waited.Receive() ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  waited.Close();
  watcher.join();
  EXPECT_EQ(got.load(), 0);
}

TEST(SignalTest, AValueReachesAWatcherWhetherItWaitsBeforeOrAfterTheOffer) {
  // Over 200 rounds the order alternates. Even rounds offer before releasing the watcher, so the
  // value is already pending when it calls Receive. Odd rounds release it first, so it may already
  // be blocked when the offer comes. Both orders must deliver true.
  for (int round = 0; round < 200; ++round) {
    Signal s;
    std::atomic<bool> go{false};
    std::atomic<int> got{-1};
    std::thread watcher([&] {
      // Busy-wait rather than sleep, so that Receive starts as close as possible to the offer and
      // both interleavings really occur.
      while (!go.load()) {
      }
      got = s.Receive() ? 1 : 0;
    });
    if (round % 2 == 0) {
      s.Offer(true);
      go = true;
    } else {
      go = true;
      s.Offer(true);
    }
    watcher.join();
    ASSERT_EQ(got.load(), 1) << "round " << round;
  }
}

// got collects, in order, the value of each watch callback. The early watch gets the pending true
// at once, and the late one gets true from its first Offer. The watch registered before Close gets
// false, and so does the watch registered after it, at once.
TEST(SignalTest, AWatchRunsOnceWithTheValueWhetherItComesBeforeOrAfter) {
  std::vector<bool> got;
  Signal early;
  early.Offer(true);
  early.Watch([&](bool v) { got.push_back(v); });  // the pending value, at once
  Signal late;
  late.Watch([&](bool v) { got.push_back(v); });
  // The late watch has not run yet, since its signal holds no value: only the early callback has
  // pushed an entry.
  EXPECT_TRUE(got.size() == 1);
  EXPECT_TRUE(late.Offer(true));  // runs the watcher on this thread
  EXPECT_TRUE(late.Offer(true));  // kept for a later receive, the watch being spent
  // The second offered value is still pending, but the spent watch does not run again on Close, so
  // no extra false is recorded for late.
  late.Close();
  Signal closed;
  closed.Watch([&](bool v) { got.push_back(v); });
  closed.Close();
  Signal closedFirst;
  closedFirst.Close();
  closedFirst.Watch([&](bool v) { got.push_back(v); });
  EXPECT_EQ(got, (std::vector<bool>{true, true, false, false}));
  EXPECT_FALSE(closed.Offer(true));
}

// A fresh database on the test cluster, dropped at the end.
class SessionManagerTest : public ::testing::Test {
 protected:
  // Skips the whole fixture when PostgreSQL is not wanted. Otherwise it creates a new database
  // through pg_ and opens a connection to it; every test starts from an empty database.
  void SetUp() override {
    if (!testdb::PostgresWanted()) GTEST_SKIP() << "no PostgreSQL in the test environment";
    settings_ = testdb::PostgresSettingsFromEnv();
    name_ = pg_.Create();
    ASSERT_FALSE(name_.empty());
    auto db = storage::OpenPostgres(models::BuildConnectionString(settings_, name_, false), 4);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
  }
  // The manager is released before the connection is closed, and pg_, declared before db_, is
  // destroyed after both, so the database is dropped last.
  void TearDown() override {
    manager_.reset();
    if (db_) (void)db_->Close();
  }
  // The manager is built lazily after Migrate. A test that never calls Manager, such as the
  // migration test, can shape the sessions table first.
  SessionManager& Manager() {
    if (!manager_) {
      EXPECT_TRUE(SessionManager::Migrate(*db_).ok());
      manager_ = std::make_unique<SessionManager>(db_);
    }
    return *manager_;
  }
  // where is pasted into the SQL as it stands, with its ? placeholders bound from args. A failed
  // query or a non-integer count gives -1, which no expected count matches.
  std::int64_t Count(const std::string& where, const storage::Values& args = {}) {
    auto v = db_->QueryScalar("SELECT count(*) FROM sessions WHERE " + where, args);
    EXPECT_TRUE(v) << (v ? "" : v.error().Message());
    return v ? v->AsInt().value_or(-1) : -1;
  }
  static std::string Text(boost::uuids::uuid u) { return boost::uuids::to_string(u); }
  static boost::uuids::uuid NewUser() {
    static boost::uuids::random_generator gen;
    return gen();
  }

  models::PostgresSettings settings_;
  testdb::PostgresDatabases pg_;  // dropped after the manager and its connection
  std::shared_ptr<storage::Connection> db_;
  std::string name_;
  std::unique_ptr<SessionManager> manager_;
};

// A table made with only the first two columns, holding one row, stands for an older schema.
TEST_F(SessionManagerTest, MigrationCreatesAndExtendsTheTable) {
  // An older table without the time column gains it and keeps its rows.
  ASSERT_TRUE(db_->Exec(R"(CREATE TABLE sessions (id uuid PRIMARY KEY, user_uuid uuid))").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO sessions VALUES ('11111111-1111-4111-8111-111111111111', "
                         "'22222222-2222-4222-8222-222222222222')").ok());
  ASSERT_TRUE(SessionManager::Migrate(*db_).ok());
  // Migrate must be idempotent: the second run neither fails nor adds a column.
  ASSERT_TRUE(SessionManager::Migrate(*db_).ok()) << "a second migration changes nothing";
  auto types = db_->Query(
      "SELECT column_name::text AS c, data_type::text AS t FROM information_schema.columns "
      "WHERE table_name = 'sessions' ORDER BY ordinal_position");
  ASSERT_TRUE(types);
  ASSERT_EQ(types->Size(), 3u);
  EXPECT_EQ(types->Get(0, "c")->AsText(), "id");
  EXPECT_EQ(types->Get(0, "t")->AsText(), "uuid");
  EXPECT_EQ(types->Get(1, "c")->AsText(), "user_uuid");
  EXPECT_EQ(types->Get(1, "t")->AsText(), "uuid");
  EXPECT_EQ(types->Get(2, "c")->AsText(), "timestamp");
  EXPECT_EQ(types->Get(2, "t")->AsText(), "timestamp with time zone");
  // The condition true counts every row: the row inserted before migration survived it.
  EXPECT_EQ(Count("true"), 1);
}

TEST_F(SessionManagerTest, SessionsAreAddedAndRemoved) {
  auto user = NewUser();
  // Each session comes back with its id and a shared signal that the manager can later offer to or
  // close.
  auto [id, signal] = Manager().AddNewSessionForUser(user);
  EXPECT_FALSE(id.is_nil());
  // The new row carries the user and a timestamp set at creation, checked as falling within the
  // last minute.
  EXPECT_EQ(Count("id = ? AND user_uuid = ? AND timestamp > now() - interval '1 minute'", {Text(id), Text(user)}), 1);
  EXPECT_TRUE(Manager().HasSignal(id));

  Manager().RemoveSession(id);
  EXPECT_EQ(Count("id = ?", {Text(id)}), 0);
  EXPECT_FALSE(Manager().HasSignal(id));
  // Removal closes the signal without offering a value, so Receive returns false instead of
  // blocking.
  EXPECT_FALSE(signal->Receive()) << "the watcher is released without a replacement";

  // Removing an id that is already gone neither fails nor touches other rows.
  Manager().RemoveSession(id);  // again: nothing left to do
  EXPECT_EQ(Count("true"), 0);
}

// Three local sessions, two of them for user, plus one row written directly for user with no local
// signal.
TEST_F(SessionManagerTest, ANewerConnectionReplacesTheUsersSessionsOnly) {
  auto user = NewUser();
  auto other = NewUser();
  auto [first, first_signal] = Manager().AddNewSessionForUser(user);
  auto [second, second_signal] = Manager().AddNewSessionForUser(user);
  auto [theirs, their_signal] = Manager().AddNewSessionForUser(other);
  // A row of a session held by another process: removed, though no signal reaches it here.
  ASSERT_TRUE(db_->Exec("INSERT INTO sessions VALUES (?, ?, now())", {Text(NewUser()), Text(user)}).ok());

  std::atomic<int> woke{-1};
  // The lambda captures a copy of the shared pointer, so the signal outlives the structured
  // binding.
  std::thread watcher([&, s = first_signal] { woke = s->Receive() ? 1 : 0; });
  // Offers true to each local session of the user and deletes every row of that user, the directly
  // inserted one included.
  Manager().RemoveUserSessions(user);
  watcher.join();
  EXPECT_EQ(woke.load(), 1);
  // The second session had no waiter, so its true stays pending and a later wait still receives
  // it.
  EXPECT_EQ(second_signal->ReceiveFor(1s), std::optional<bool>(true)) << "its watcher has not waited yet";
  EXPECT_EQ(Count("user_uuid = ?", {Text(user)}), 0);
  EXPECT_EQ(Count("user_uuid = ?", {Text(other)}), 1);
  // The other user's session gets no value.
  EXPECT_EQ(their_signal->ReceiveFor(20ms), std::nullopt);
  // The replaced sessions keep their signals until their own end.
  EXPECT_TRUE(Manager().HasSignal(first));
  EXPECT_TRUE(Manager().HasSignal(second));
  Manager().RemoveSession(first);
  Manager().RemoveSession(second);
  EXPECT_FALSE(Manager().HasSignal(first));
  EXPECT_FALSE(Manager().HasSignal(second));

  // Only the other user's row remains, and a user with no rows changes nothing.
  Manager().RemoveUserSessions(NewUser());  // a user without rows: nothing changes
  EXPECT_EQ(Count("true"), 1);
}

// The older session's watcher may start waiting before or after the newer connection offers
// the replacement: it learns of it either way.
TEST_F(SessionManagerTest, ReplacementReachesAWatcherThatStartsLate) {
  auto user = NewUser();
  // Across 40 rounds, odd rounds delay the watcher by round × 50 µs before it calls Receive, up to
  // 1950 µs in round 39, so the offer usually lands first. Even rounds start waiting at once.
  for (int round = 0; round < 40; ++round) {
    auto [id, signal] = Manager().AddNewSessionForUser(user);
    std::atomic<bool> go{false};
    std::atomic<int> woke{-1};
    std::thread watcher([&, s = signal] {
      while (!go.load()) {
      }
      if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
      woke = s->Receive() ? 1 : 0;
    });
    go = true;
    Manager().RemoveUserSessions(user);
    watcher.join();
    ASSERT_EQ(woke.load(), 1) << "round " << round;
    // Ending each round's session releases its signal, so the next round starts with only the new
    // session.
    Manager().RemoveSession(id);
  }
}

// With LOCAL set to 1 no manager is made. The variable is removed again afterwards so later tests
// still get one.
TEST_F(SessionManagerTest, NoManagerInLocalMode) {
  ::setenv("LOCAL", "1", 1);
  EXPECT_EQ(NewSessionManager(), nullptr);
  ::unsetenv("LOCAL");
}

}  // namespace
}  // namespace session
