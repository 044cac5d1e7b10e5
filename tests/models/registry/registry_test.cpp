// The project registry against a PostgreSQL registry database of its own: every reply of the
// operations, rows and databases checked on the server afterwards, and concurrent creates of one
// name with and without the unique index.
#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.hpp"
#include "models/config.hpp"
#include "models/convert.hpp"
#include "models/db_wrapper.hpp"
#include "models/project.hpp"
#include "models/snapshot.hpp"
#include "storage/connection.hpp"
#include "support/databases.hpp"
#include "support/project_databases.hpp"

namespace {

using models::Project;

// thread_local gives each thread its own random generator, so calls from different threads never
// share its state.
boost::uuids::uuid NewUUID() {
  static thread_local boost::uuids::random_generator gen;
  return gen();
}

// Writes a reply through json::Writer into a string, so tests can compare the exact key order and
// values.
std::string JSON(const Project::Reply& r) {
  std::string out;
  json::Writer w(out);
  r.WriteJSON(w);
  return out;
}

class RegistryTest : public ::testing::Test {
 public:
  // Skips unless PostgreSQL testing is requested. Otherwise it sets the server settings and
  // creates a fresh registry database. It also opens an admin connection to the postgres database,
  // used to check for and drop project databases apart from the registry connection.
  void SetUp() override {
    if (!testdb::PostgresWanted()) GTEST_SKIP() << "TOLVANE_TEST_PG is not set";
    models::SetPostgresSettings(testdb::PostgresSettingsFromEnv());
    registry_ = pg_.Create();
    ASSERT_FALSE(registry_.empty());
    auto admin = storage::OpenPostgres(testdb::PostgresDatabases::ConnInfo("postgres"), 2);
    ASSERT_TRUE(admin.ok()) << admin.error().Message();
    admin_ = *admin;
  }
  // Kept apart from SetUp so a test can first shape the registry database itself, as the test
  // without the index does.
  void OpenRegistry() {
    auto opened = models::OpenRegistry(registry_);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
  }
  // Project UUIDs are read before the registry is closed, because the query needs the registry
  // connection. Each project's database is then dropped WITH (FORCE), so open sessions do not
  // block cleanup. Errors are ignored so teardown always continues.
  void TearDown() override {
    if (models::ProjectDB) {
      // The projects' own databases go with the registry.
      auto rows = models::ProjectDB->Query("SELECT project_uuid::text AS p FROM projects");
      models::CloseRegistry();
      if (rows) {
        for (std::size_t i = 0; i < rows->Size(); ++i) {
          (void)admin_->Exec("DROP DATABASE IF EXISTS " + storage::QuoteIdent(*rows->At(i, 0).AsText()) + " WITH (FORCE)");
        }
      }
    }
    // Database names collected in extra_ are dropped too, but only when the admin connection was
    // opened.
    for (const std::string& name : extra_) {
      if (admin_) (void)admin_->Exec("DROP DATABASE IF EXISTS " + storage::QuoteIdent(name) + " WITH (FORCE)");
    }
  }

  // True only when exactly one database of that name exists; a failed query counts as absent.
  bool DatabaseExists(const std::string& name) {
    auto v = admin_->QueryScalar("SELECT count(*) FROM pg_database WHERE datname = ?", {name});
    return v.ok() && v->AsInt().value_or(0) == 1;
  }
  // Counts registry rows matching a condition with bound arguments. A failed query or a
  // non-integer result gives -1, which no real count can equal.
  std::int64_t Rows(const std::string& where = "TRUE", const storage::Values& args = {}) {
    auto v = models::ProjectDB->QueryScalar("SELECT count(*) FROM projects WHERE " + where, args);
    return v.ok() ? v->AsInt().value_or(-1) : -1;
  }

  // Builds an unsaved entry with only owner and name set; Create fills in the project UUID, ID and
  // times.
  Project Entry(const boost::uuids::uuid& owner, std::string name) {
    Project p;
    p.SetUser(owner);
    p.Name = std::move(name);
    return p;
  }

  // Creates the throwaway registry database, whose name is kept in registry_.
  testdb::PostgresDatabases pg_;
  std::shared_ptr<storage::Connection> admin_;
  std::string registry_;
  std::vector<std::string> extra_;
};

// Checks the registry schema: column names and types in order, plus the unique index on
// (user_uuid, name) that allows one name per owner.
TEST_F(RegistryTest, NewRegistryHasTheTableAndTheUniqueIndex) {
  OpenRegistry();
  auto cols = models::ProjectDB->Query(
      "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'projects' ORDER BY ordinal_position");
  ASSERT_TRUE(cols.ok());
  std::vector<std::string> got;
  for (std::size_t i = 0; i < cols->Size(); ++i) got.push_back(*cols->At(i, 0).AsText() + " " + *cols->At(i, 1).AsText());
  EXPECT_EQ(got, (std::vector<std::string>{"id bigint", "user_uuid uuid", "project_uuid uuid", "name text",
                                           "created_at timestamp with time zone", "updated_at timestamp with time zone"}));
  auto index = models::ProjectDB->QueryScalar("SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_user_name'");
  ASSERT_TRUE(index.ok());
  EXPECT_NE(index->AsText()->find("UNIQUE INDEX idx_user_name ON public.projects USING btree (user_uuid, name)"),
            std::string::npos);
}

TEST_F(RegistryTest, CreateMakesRowAndDatabase) {
  OpenRegistry();
  boost::uuids::uuid owner = NewUUID();
  Project p = Entry(owner, "Interviews");
  // A UUID set by the caller before Create. The test requires Create to replace it with a new
  // random (version 4) UUID.
  boost::uuids::uuid given = NewUUID();
  p.SetProject(given);
  // SharedCount is not a registry column, but it still appears in the reply JSON as shared_count.
  p.SharedCount = 3;
  Project::Reply r = p.Create();
  ASSERT_TRUE(r.status) << r.message;
  EXPECT_EQ(r.message, "Project has been created.");
  ASSERT_TRUE(r.project.has_value());
  EXPECT_NE(r.project->ProjectID(), given) << "the caller's UUID is replaced";
  EXPECT_EQ(r.project->ProjectID().version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_GT(r.project->ID, 0);
  EXPECT_FALSE(r.project->CreatedAt.IsZero());
  std::string text = JSON(r);
  // The reply map's keys in order, the entry's fields in declared order, no owner, id or update time.
  std::string expected_start = R"({"message":"Project has been created.","project":{"project_uuid":")" +
                               r.project->ProjectUUID + R"(","name":"Interviews","created_at":")";
  // rfind from position 0 returns 0 only when the text starts with expected_start.
  EXPECT_EQ(text.rfind(expected_start, 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"shared_count":3},"status":true})"), std::string::npos) << text;
  // The owner's UUID must appear nowhere in the reply.
  EXPECT_EQ(text.find(boost::uuids::to_string(owner)), std::string::npos);
  EXPECT_EQ(text.find("updated_at"), std::string::npos);

  EXPECT_TRUE(DatabaseExists(r.project->ProjectUUID));
  // Exactly one row ties together the owner, the new project UUID and the name.
  EXPECT_EQ(Rows("user_uuid = ? AND project_uuid = ? AND name = ?",
                 {boost::uuids::to_string(owner), r.project->ProjectUUID, "Interviews"}),
            1);
  // What was stored reads back the same, times included.
  Project stored;
  // Reads the stored row back; its created_at must equal the reply's, so no precision is lost on
  // storage.
  ASSERT_TRUE(storage::First(*models::ProjectDB, stored, storage::Where{{"project_uuid", r.project->ProjectUUID}}).ok());
  EXPECT_EQ(stored.CreatedAt, r.project->CreatedAt);
  EXPECT_EQ(stored.UserUUID, boost::uuids::to_string(owner));

  auto listed = models::ProjectsOfUser(owner);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "Interviews");
}

TEST_F(RegistryTest, RefusedCreatesMakeNothing) {
  OpenRegistry();
  boost::uuids::uuid owner = NewUUID();
  Project first = Entry(owner, "Same");
  ASSERT_TRUE(first.Create().status);
  struct Case {
    const char* what;
    Project entry;
    const char* message;
  };
  // Each case hits one rule: duplicate name for an owner, empty name, nil owner UUID, length over
  // 255, and a control character. The megabyte name shows that length is judged on names far past
  // the limit.
  const std::vector<Case> cases = {
      {"same name, same owner", Entry(owner, "Same"), "User already has a project with this name."},
      {"empty name", Entry(owner, ""), "Project name is missing."},
      {"nil owner", Entry(boost::uuids::uuid{}, "Other"), "User undefined."},
      {"a megabyte of name", Entry(owner, std::string(1 << 20, 'n')), "Project name is too long (at most 255 characters)."},
      {"a NUL inside", Entry(owner, std::string("Same\0.tvn", 9)), "Project name must not contain control characters."},
  };
  // Copied by value because Create is called on the entry and fills it in, while cases is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    Project::Reply r = c.entry.Create();
    EXPECT_FALSE(r.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(r.project.has_value());
    // A refused reply's JSON holds only message and status, with no project key.
    EXPECT_EQ(JSON(r), std::string(R"({"message":")") + c.message + R"(","status":false})");
  }
  // Only the first project's row exists, so no refused create left a row.
  EXPECT_EQ(Rows(), 1);
  // Another owner may use the name.
  Project other = Entry(NewUUID(), "Same");
  EXPECT_TRUE(other.Create().status);
  EXPECT_EQ(Rows(), 2);
}

TEST_F(RegistryTest, RemoveTakesRowAndDatabase) {
  OpenRegistry();
  boost::uuids::uuid owner = NewUUID();
  Project p = Entry(owner, "Gone");
  Project::Reply made = p.Create();
  ASSERT_TRUE(made.status);
  std::string db = made.project->ProjectUUID;

  Project nobody;
  // An entry with a project UUID but no owner is refused before anything is removed.
  nobody.SetProject(made.project->ProjectID());
  Project::Reply refused = nobody.Remove();
  EXPECT_FALSE(refused.status);
  EXPECT_EQ(refused.message, "User undefined.");

  Project entry;
  entry.SetProject(made.project->ProjectID());
  entry.SetUser(owner);
  // FindAndComplete looks up the row for this owner and project and returns true when it finds
  // one; after the removal it finds nothing.
  EXPECT_TRUE(entry.FindAndComplete());
  Project::Reply r = entry.Remove();
  ASSERT_TRUE(r.status) << r.message;
  EXPECT_EQ(r.message, "Project has been removed.");
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(DatabaseExists(db));
  EXPECT_FALSE(entry.FindAndComplete());
}

// A database that is gone or in use cannot be dropped: the row stays.
TEST_F(RegistryTest, RemoveThatCannotDropKeepsTheRow) {
  OpenRegistry();
  boost::uuids::uuid owner = NewUUID();
  Project a = Entry(owner, "Dropped behind our back");
  Project b = Entry(owner, "Open elsewhere");
  ASSERT_TRUE(a.Create().status);
  ASSERT_TRUE(b.Create().status);
  // a.ProjectUUID was filled in on the entry itself by Create. Its database is dropped directly,
  // so the registry row now points at nothing.
  ASSERT_TRUE(admin_->Exec("DROP DATABASE " + storage::QuoteIdent(a.ProjectUUID)).ok());

  Project ea;
  ea.SetProject(a.ProjectID());
  ea.SetUser(owner);
  Project::Reply r = ea.Remove();
  EXPECT_FALSE(r.status);
  // The engine's own text is for the log: the reply names no database and no server.
  EXPECT_EQ(r.message, "Failed to remove project. A server error occurred; please retry later.");
  EXPECT_EQ(Rows("project_uuid = ?", {a.ProjectUUID}), 1);

  // An open connection to b's database keeps it in use, so the drop fails and gets its own
  // message.
  models::DBWrapper live = models::NewDBWrapper("postgres");
  ASSERT_TRUE(live.Open("", b.ProjectUUID).ok());
  Project eb;
  eb.SetProject(b.ProjectID());
  eb.SetUser(owner);
  r = eb.Remove();
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.message, "Failed to remove project. The project is open in a live session; close it there and retry.");
  EXPECT_EQ(Rows("project_uuid = ?", {b.ProjectUUID}), 1);
  EXPECT_TRUE(DatabaseExists(b.ProjectUUID));
  (void)live.Close();
  // Closed, it goes.
  EXPECT_TRUE(eb.Remove().status);
  EXPECT_FALSE(DatabaseExists(b.ProjectUUID));

  // An entry that matches no row drops nothing, even when its database exists.
  Project c = Entry(owner, "Someone else's");
  ASSERT_TRUE(c.Create().status);
  Project stranger;
  stranger.SetProject(c.ProjectID());
  // Right project, wrong owner: this matches no row, so Remove fails and the existing database is
  // left alone.
  stranger.SetUser(NewUUID());
  EXPECT_FALSE(stranger.Remove().status);
  EXPECT_TRUE(DatabaseExists(c.ProjectUUID));
}

// Two groups and one chat message, a snapshot small enough to count after conversion.
models::TolvaneProject SmallSnapshot() {
  auto parsed = models::TolvaneProject::Parse(
      R"({"groups":[{"id":1,"description":"first"},{"id":2,"description":"second"}],)"
      R"("chat_messages":[{"id":7,"author":"a","message":"hello","timestamp":"2024-05-01T10:20:30Z"}]})");
  EXPECT_TRUE(parsed.ok());
  // On a parse failure the EXPECT records it, and an empty project is returned so the caller still
  // gets a value.
  return parsed.ok() ? *parsed : models::TolvaneProject{};
}

TEST_F(RegistryTest, CreateFromJSONAndCopy) {
  OpenRegistry();
  boost::uuids::uuid owner = NewUUID();
  Project origin = Entry(owner, "Origin");
  // Creates the project and fills its database from the snapshot; origin then carries the project
  // UUID used by the copy below.
  Project::Reply r = origin.CreateFromJSON(SmallSnapshot());
  ASSERT_TRUE(r.status) << r.message;
  EXPECT_EQ(r.message, "Project json persisted successfully.");

  // Someone else copies it (rights are the caller's business).
  boost::uuids::uuid other = NewUUID();
  Project copy = Entry(other, "Copy");
  Project::Reply c = copy.CopyFrom(origin.ProjectID());
  ASSERT_TRUE(c.status) << c.message;
  EXPECT_EQ(c.message, "Project has been created.");
  EXPECT_NE(c.project->ProjectUUID, origin.ProjectUUID);
  // Reads the copy's database back into a snapshot. The group and message counts show that the
  // data was copied, not only the registry row.
  auto [doc, message] = models::ConvertProjectToJSON(c.project->ProjectID());
  ASSERT_TRUE(doc.has_value()) << message;
  ASSERT_TRUE(doc->Groups.has_value());
  EXPECT_EQ(doc->Groups->size(), 2u);
  ASSERT_TRUE(doc->ChatMessages.has_value());
  EXPECT_EQ(doc->ChatMessages->size(), 1u);

  // From a project the registry does not know: nothing made.
  std::int64_t before = Rows();
  Project orphan = Entry(other, "From nowhere");
  // A random UUID that the registry has never seen.
  Project::Reply n = orphan.CopyFrom(NewUUID());
  EXPECT_FALSE(n.status);
  EXPECT_EQ(n.message, "Original project not found.");
  EXPECT_EQ(Rows(), before);
  // A copy under a name the caller uses already.
  Project again = Entry(other, "Copy");
  // The name rule holds for a copy just as for a create.
  EXPECT_EQ(again.CopyFrom(origin.ProjectID()).message, "User already has a project with this name.");
}

// Two groups with the same id make the import fail. No row and no database remain, so the
// half-made project was undone. ProjectUUID stays set, which tells the test which database to look
// for.
TEST_F(RegistryTest, FailedImportLeavesNothing) {
  OpenRegistry();
  auto parsed = models::TolvaneProject::Parse(R"({"groups":[{"id":1,"description":"a"},{"id":1,"description":"b"}]})");
  ASSERT_TRUE(parsed.ok());
  Project p = Entry(NewUUID(), "Twice the same group");
  Project::Reply r = p.CreateFromJSON(*parsed);
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.message, "Unable to persist json");
  EXPECT_EQ(Rows(), 0);
  ASSERT_FALSE(p.ProjectUUID.empty());
  EXPECT_FALSE(DatabaseExists(p.ProjectUUID));
}

// Creates of one name for one owner that run at once: exactly one succeeds, the others get the
// name rule's message, and no database is left without its row.
void RaceOneName(RegistryTest* t, std::int64_t (RegistryTest::*rows)(const std::string&, const storage::Values&)) {
  // rows points to the fixture's Rows, so this free function can count registry rows after the
  // race.
  boost::uuids::uuid owner = NewUUID();
  constexpr int kClients = 8;
  // Each thread counts itself in and spins until all kClients are ready, so the Create calls start
  // as close together as possible.
  std::atomic<int> ready{0};
  // One reply slot per thread, written only by that thread and read after join, so no lock is
  // needed.
  std::vector<Project::Reply> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Project p;
      p.SetUser(owner);
      p.Name = "Raced";
      ready.fetch_add(1);
      while (ready.load() < kClients) std::this_thread::yield();
      replies[static_cast<std::size_t>(i)] = p.Create();
    });
  }
  for (auto& th : threads) th.join();
  int ok = 0;
  // Every losing thread must get the duplicate-name message, not a server error.
  for (const auto& r : replies) {
    if (r.status) {
      ++ok;
    } else {
      EXPECT_EQ(r.message, "User already has a project with this name.");
    }
  }
  EXPECT_EQ(ok, 1);
  // Exactly one row for this owner, so no losing thread left a row behind.
  EXPECT_EQ((t->*rows)("user_uuid = ?", {boost::uuids::to_string(owner)}), 1);
}

TEST_F(RegistryTest, ConcurrentCreatesOfOneNameWithTheIndex) {
  OpenRegistry();
  // Three rounds, each with a fresh owner, to make a lucky pass less likely.
  for (int round = 0; round < 3; ++round) RaceOneName(this, &RegistryTest::Rows);
}

// An older registry that already holds duplicate names keeps serving without the index, and the
// creating transaction still closes the race.
TEST_F(RegistryTest, ConcurrentCreatesOfOneNameWithoutTheIndex) {
  // Creates an old-form table directly in the registry database before OpenRegistry runs, so
  // opening must upgrade the table in place.
  auto old = storage::OpenPostgres(testdb::PostgresDatabases::ConnInfo(registry_), 1);
  ASSERT_TRUE(old.ok());
  std::string dup_owner = boost::uuids::to_string(NewUUID());
  // An older table: no updated_at yet, two rows of one name for one owner.
  ASSERT_TRUE((*old)->Exec("CREATE TABLE projects (id bigserial PRIMARY KEY, user_uuid uuid, project_uuid uuid, "
                           "name text, created_at timestamptz)").ok());
  // Two rows sharing one owner and one name, which keeps the unique index from being built.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*old)->Exec("INSERT INTO projects (user_uuid, project_uuid, name, created_at) VALUES (?, ?, 'dup', now())",
                             {dup_owner, boost::uuids::to_string(NewUUID())}).ok());
  }
  (void)(*old)->Close();
  // Opening adds updated_at but cannot build idx_user_name over the duplicates, and still
  // succeeds.
  OpenRegistry();
  auto index = models::ProjectDB->QueryScalar("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_user_name'");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->AsInt(), 0);
  auto cols = models::ProjectDB->QueryScalar(
      "SELECT count(*) FROM information_schema.columns WHERE table_name = 'projects' AND column_name = 'updated_at'");
  ASSERT_TRUE(cols.ok());
  EXPECT_EQ(cols->AsInt(), 1) << "the missing column is added";
  EXPECT_EQ(Rows(), 2) << "existing rows stay";
  // With no index, only the creating transaction keeps each race down to one winner.
  for (int round = 0; round < 3; ++round) RaceOneName(this, &RegistryTest::Rows);
}

// Runs without the registry. The statements must quote the canonical UUID text as an identifier,
// and no upper-case letter may appear, so the quoted name equals the text stored as project_uuid.
TEST_F(RegistryTest, DatabaseStatementsQuoteTheCanonicalText) {
  boost::uuids::uuid u = NewUUID();
  std::string text = boost::uuids::to_string(u);
  EXPECT_EQ(models::CreateDatabaseStatement(u), "CREATE DATABASE \"" + text + "\"");
  EXPECT_EQ(models::DropDatabaseStatement(u), "DROP DATABASE \"" + text + "\"");
  for (char c : text) EXPECT_FALSE(c >= 'A' && c <= 'Z');
}

// Names are judged before the registry is asked: without one the reply is still the name's.
TEST(ProjectNames, RefusedBeforeAnyDatabaseWork) {
  // Closes any registry, so a name that passes the rules reaches the database step and fails with
  // the connection message. That shows the name checks ran first.
  models::CloseRegistry();
  const std::string e_acute = "\xc3\xa9";  // two bytes, one character
  std::string longest;
  // kMaxProjectNameLength two-byte characters: at the limit in characters but twice that in bytes.
  // Together with longest + "x", this shows the limit counts characters, not bytes.
  for (std::size_t i = 0; i < models::kMaxProjectNameLength; ++i) longest += e_acute;
  struct Case {
    std::string name;
    const char* problem;  // empty: the name may be used
  };
  // Control characters include the C0 range, DEL and the two-byte C1 range, while a no-break space
  // is allowed. Invalid UTF-8 covers a lone Latin-1 byte, a truncated sequence and an overlong
  // encoding.
  const std::vector<Case> cases = {
      {"Interviews 2024.tvn", ""},
      {longest, ""},
      {std::string(255, 'a'), ""},
      {"\xf0\x9f\x93\x9d notes \xe2\x80\x94 draft", ""},
      {"\xc2\xa0no-break space", ""},
      {std::string(256, 'a'), "Project name is too long (at most 255 characters)."},
      {longest + "x", "Project name is too long (at most 255 characters)."},
      {std::string(1 << 20, 'a'), "Project name is too long (at most 255 characters)."},
      {std::string("a\0b", 3), "Project name must not contain control characters."},
      {"tab\there", "Project name must not contain control characters."},
      {"line\nbreak", "Project name must not contain control characters."},
      {"\x1b[31mred", "Project name must not contain control characters."},
      {"del\x7f", "Project name must not contain control characters."},
      {"next line \xc2\x85", "Project name must not contain control characters."},
      {"\xc2\x9f", "Project name must not contain control characters."},
      {"latin-1 caf\xe9", "Project name is not valid UTF-8 text."},
      {"cut \xe2\x80", "Project name is not valid UTF-8 text."},
      {"overlong \xc0\xaf", "Project name is not valid UTF-8 text."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    EXPECT_EQ(models::ProjectNameProblem(c.name), c.problem);
    Project p;
    p.SetUser(NewUUID());
    p.Name = c.name;
    Project::Reply r = p.Create();
    EXPECT_FALSE(r.status);
    // c.problem is a char pointer, so *c.problem tests for the empty string. A name that passes
    // fails only on the closed registry, and CopyFrom applies the same rules.
    EXPECT_EQ(r.message, *c.problem ? c.problem : "Connection error. Please retry");
    EXPECT_EQ(p.CopyFrom(NewUUID()).message, *c.problem ? c.problem : "Connection error. Please retry");
  }
}

TEST_F(RegistryTest, WithoutTheRegistryEveryOperationFailsCleanly) {
  // With the registry closed, Create returns the connection message and FindAndComplete returns
  // false.
  models::CloseRegistry();
  Project p = Entry(NewUUID(), "Nowhere");
  EXPECT_EQ(p.Create().message, "Connection error. Please retry");
  EXPECT_FALSE(p.FindAndComplete());
}

}  // namespace
