// The highlight and memo mutations through a connection's schema, on SQLite and PostgreSQL:
// identifiers (fresh and chosen), the update rule, removes, batches with their reload lists,
// a store that refuses a write, bad input, and concurrent writers on one project.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data_server/graphql_server.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/config.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"
#include "storage/connection.hpp"
#include "support/project_databases.hpp"

namespace {

namespace bj = boost::json;

using testdb::Engine;

// PostgreSQL settings read from the environment; both the server's open and the test's direct
// connection use them.
models::PostgresSettings PgSettings() { return testdb::PostgresSettingsFromEnv(); }

// Makes a GraphQL string literal by putting a backslash before each '"' and '\', for example ab"c
// becomes "ab\"c"; every other character is copied unchanged.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs each test on SQLite and PostgreSQL with a fresh project, one server connected to it through
// dbOpen, and a direct connection db_ to the same store to seed rows and read back what the
// mutations wrote.
class HighlightMemoMutations : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // The GraphQL types, the handle type and the result types are set up before the first server
    // is made.
    models::types::InitGraphQLTypes();
    models::InitDBWrapperType();
    data_server::mutations::InitResultTypes();
    // The default driver is process-wide and set per engine below; it is kept here so TearDown can
    // put it back.
    saved_driver_ = models::defaultDBDriver;
    if (GetParam() == Engine::kSQLite) {
      models::defaultDBDriver = std::string(models::kDriverSQLite);
      // SQLite: a random uuid and a project file in a new temporary directory.
      uuid_ = testdb::RandomUUIDText();
      dir_ = std::make_unique<testdb::TempDir>("tolvane-hm-");
      name_ = dir_->File("project.tvn");
    } else {
      // PostgreSQL runs only when PostgresWanted says so; otherwise the test is skipped before
      // anything is made.
      if (!testdb::PostgresWanted()) GTEST_SKIP() << "TOLVANE_TEST_PG is not set";
      models::SetPostgresSettings(PgSettings());
      models::defaultDBDriver = std::string(models::kDriverPostgres);
      pg_ = std::make_unique<testdb::PostgresDatabases>();
      // Create makes a new database and gives its uuid; an empty uuid means it could not be made.
      uuid_ = pg_->Create();
      ASSERT_FALSE(uuid_.empty());
      name_ = "hm";
    }
    server_ = Connect();
    ASSERT_TRUE(server_->IsConnectedToDB());
    // A direct connection beside the server's, to the same file or database, opened only after
    // dbOpen has succeeded.
    auto raw = GetParam() == Engine::kSQLite
                   ? storage::OpenSQLite(name_)
                   : storage::OpenPostgres(models::BuildConnectionString(PgSettings(), uuid_, false), 2);
    ASSERT_TRUE(raw) << raw.error().Message();
    db_ = *raw;
    // Two brenks, so that the highlight view shows colours.
    Exec(R"(INSERT INTO tbl_brenk ("brenkId", author, color, "parentBrenkId", x, y) VALUES (1, 'a', '#111', -1, 0, 0))");
    Exec(R"(INSERT INTO tbl_brenk ("brenkId", author, color, "parentBrenkId", x, y) VALUES (2, 'a', '#222', -1, 0, 0))");
  }

  // Closes every server, then the direct connection, then drops the PostgreSQL databases and
  // settings, then the directory, and lastly restores the default driver.
  void TearDown() override {
    for (auto& s : servers_) s->Close(nullptr);
    servers_.clear();
    if (db_) (void)db_->Close();
    if (pg_) {
      pg_.reset();
      models::ClearPostgresSettings();
    }
    dir_.reset();
    models::defaultDBDriver = saved_driver_;
  }

  bool IsSQLite() const { return GetParam() == Engine::kSQLite; }

  // Another connection of its own (its own counters) on the project.
  data_server::GraphqlServer* Connect() {
    // Each server is owned by servers_, so TearDown closes every one, also those made by Connect
    // inside a test.
    servers_.push_back(data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true));
    auto* s = servers_.back().get();
    // Opens the fixture's project by name and uuid; the reply must say "open".
    auto r = s->ExecuteQuery("mutation { dbOpen(name: " + Quoted(name_) + ", uuid: " + Quoted(uuid_) + ") { status } }");
    EXPECT_EQ(r.json, R"({"data":{"dbOpen":{"status":"open"}}})");
    return s;
  }

  // Parses the reply whatever it holds, errors included; without s the request goes to server_.
  bj::value Run(const std::string& request, data_server::GraphqlServer* s = nullptr) {
    auto r = (s ? s : server_)->ExecuteQuery(request);
    return bj::parse(r.json);
  }
  // The "data" of a request that must succeed without errors.
  bj::value Data(const std::string& request, data_server::GraphqlServer* s = nullptr) {
    // The test fails if "errors" is present, yet "data" is still returned so the checks that
    // follow can run.
    bj::value v = Run(request, s);
    EXPECT_FALSE(v.as_object().contains("errors")) << bj::serialize(v) << "\n" << request;
    return v.at("data");
  }

  // Runs SQL on the direct connection; a failure stops the test with the statement and its error.
  void Exec(const std::string& sql, const storage::Values& args = {}) {
    auto err = db_->Exec(sql, args);
    ASSERT_TRUE(err.ok()) << err.error().Message() << "\n" << sql;
  }
  // -1 when the query fails or gives no integer, so that a count check fails instead of passing by
  // accident.
  std::int64_t Scalar(const std::string& sql, const storage::Values& args = {}) {
    auto v = db_->QueryScalar(sql, args);
    EXPECT_TRUE(v) << (v ? "" : v.error().Message()) << "\n" << sql;
    return v ? v->AsInt().value_or(-1) : -1;
  }
  // "<null>" for SQL NULL or a failed query and "<not text>" for a value that is not a text, so
  // these can be told from an empty text.
  std::string Text(const std::string& sql, const storage::Values& args = {}) {
    auto v = db_->QueryScalar(sql, args);
    EXPECT_TRUE(v) << (v ? "" : v.error().Message()) << "\n" << sql;
    if (!v || v->IsNull()) return "<null>";
    return v->AsText().value_or("<not text>");
  }
  // where is pasted into the SQL as it stands; the default counts every row.
  std::int64_t Highlights(const std::string& where = "1 = 1") {
    return Scalar("SELECT COUNT(*) FROM tbl_highlight WHERE " + where);
  }
  std::int64_t Memos(const std::string& where = "1 = 1") { return Scalar("SELECT COUNT(*) FROM tbl_memo WHERE " + where); }

  // Makes the store refuse every insert or update that writes the author "refuse", and every
  // delete of a row whose author is "keep".
  void RefuseAuthor(const std::string& table) {
    // SQLite: one trigger each for INSERT and UPDATE checking NEW.author and one for DELETE
    // checking OLD.author; RAISE(ABORT) fails only the statement that fired it.
    if (IsSQLite()) {
      for (const char* op : {"INSERT", "UPDATE"}) {
        Exec("CREATE TRIGGER refuse_" + std::string(op) + "_" + table + " BEFORE " + op + " ON " + table +
             " WHEN NEW.author = 'refuse' BEGIN SELECT RAISE(ABORT, 'write refused by the store'); END");
      }
      Exec("CREATE TRIGGER refuse_DELETE_" + table + " BEFORE DELETE ON " + table +
           " WHEN OLD.author = 'keep' BEGIN SELECT RAISE(ABORT, 'write refused by the store'); END");
    } else {
      // PostgreSQL: one row trigger function serves all three operations; it returns OLD for a
      // delete and NEW otherwise, so the writes it does not refuse go through.
      Exec(R"(CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF (TG_OP = 'DELETE' AND OLD.author = 'keep') OR (TG_OP <> 'DELETE' AND NEW.author = 'refuse') THEN
    RAISE EXCEPTION 'write refused by the store';
  END IF;
  IF TG_OP = 'DELETE' THEN RETURN OLD; END IF;
  RETURN NEW;
END $$)");
      Exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT OR UPDATE OR DELETE ON " + table +
           " FOR EACH ROW EXECUTE FUNCTION refuse()");
    }
  }

  // saved_driver_ is the default driver to restore; uuid_ and name_ are what dbOpen is given.
  std::string saved_driver_, uuid_, name_;
  std::unique_ptr<testdb::TempDir> dir_;
  std::unique_ptr<testdb::PostgresDatabases> pg_;
  std::shared_ptr<storage::Connection> db_;
  // Owns every server made; server_ points at the first, made in SetUp.
  std::vector<std::unique_ptr<data_server::GraphqlServer>> servers_;
  data_server::GraphqlServer* server_ = nullptr;
};

// Builds highlightCreateOrUpdate under alias h and asks for every field; id 0 asks for a fresh
// identifier, any other id is used as given.
std::string HighlightCall(std::int64_t id, const std::string& author, std::int64_t brenk, std::int64_t start,
                          std::int64_t length = 4, std::int64_t source = 3, std::int64_t question = 2) {
  return "mutation { h: highlightCreateOrUpdate(id: " + std::to_string(id) + ", author: " + Quoted(author) +
         ", questionId: " + std::to_string(question) + ", brenkId: " + std::to_string(brenk) +
         ", sourceId: " + std::to_string(source) + ", start: " + std::to_string(start) +
         ", length: " + std::to_string(length) + ") { id author questionId brenkId sourceId start length timestamp color } }";
}

TEST_P(HighlightMemoMutations, HighlightCreateOrUpdate) {
  // Row 1 is written directly, so the counter the server seeded at dbOpen does not know it.
  Exec(R"(INSERT INTO tbl_highlight ("highlightId", author, "questionId", "brenkId", "sourceId", start, length) VALUES (1, 'x', 1, 1, 1, 1, 1))");
  // The counter was seeded before that row: a fresh identifier must pass it, not update it.
  struct Case {
    const char* what;
    std::string request;
    std::int64_t id;
    const char* author;
    std::int64_t start;
    const char* color;
  };
  // Traced: the fresh identifier finds row 1 taken and gives 2; chosen 50 is used as is; the next
  // fresh one passes it and gives 51; updating 50 with empty author and start 0 keeps "bo" and 20
  // but writes brenk 1, so the colour turns to "#111", and length 9.
  const Case cases[] = {
      {"fresh identifier past a row stored behind the counter", HighlightCall(0, "ann", 1, 10), 2, "ann", 10, "#111"},
      {"chosen identifier that no row has", HighlightCall(50, "bo", 2, 20), 50, "bo", 20, "#222"},
      {"fresh identifier after a chosen one", HighlightCall(0, "cy", 1, 30), 51, "cy", 30, "#111"},
      {"update: start 0 and empty author keep the stored values", HighlightCall(50, "", 1, 0, 9), 50, "bo", 20, "#111"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    bj::value h = Data(tc.request).at("h");
    EXPECT_EQ(h.at("id").as_int64(), tc.id);
    EXPECT_EQ(h.at("author").as_string(), tc.author);
    EXPECT_EQ(h.at("start").as_int64(), tc.start);
    EXPECT_EQ(h.at("color").as_string(), tc.color);
    EXPECT_TRUE(h.at("timestamp").is_string());
    // Exactly one stored row has that id and that author.
    EXPECT_EQ(Highlights("\"highlightId\" = " + std::to_string(tc.id) + " AND author = '" + tc.author + "'"), 1);
  }
  EXPECT_EQ(Highlights("\"highlightId\" = 1 AND author = 'x'"), 1) << "the row behind the counter was overwritten";
  EXPECT_EQ(Scalar(R"(SELECT length FROM tbl_highlight WHERE "highlightId" = 50)"), 9);

  // A brenk that does not exist: the row is stored as sent, the reply is the all-zero highlight.
  bj::value orphan = Data(HighlightCall(0, "dee", 99, 5)).at("h");
  EXPECT_EQ(orphan.at("id").as_int64(), 0);
  EXPECT_EQ(orphan.at("author").as_string(), "");
  EXPECT_EQ(Highlights("\"highlightId\" = 52 AND \"brenkId\" = 99"), 1);
}

TEST_P(HighlightMemoMutations, HighlightRemove) {
  // Row 5 is on brenk 1; row 6 is on brenk 98, which has no row.
  Exec(R"(INSERT INTO tbl_highlight ("highlightId", author, "questionId", "brenkId", "sourceId", start, length) VALUES (5, 'x', 1, 1, 1, 1, 1))");
  Exec(R"(INSERT INTO tbl_highlight ("highlightId", author, "questionId", "brenkId", "sourceId", start, length) VALUES (6, 'y', 1, 98, 1, 1, 1))");
  struct Case {
    const char* what;
    std::int64_t id;
    std::int64_t replyID;
    std::int64_t left;  // rows with that identifier afterwards
  };
  // The reply carries the id only when a row was removed; row 6 on the missing brenk is neither
  // removed nor answered, unlike in the batch remove, and 0 or a missing id answers id 0.
  const Case cases[] = {
      {"present row", 5, 5, 0},
      {"same row again", 5, 0, 0},
      {"no such row", 77, 0, 0},
      {"row whose brenk does not exist", 6, 0, 1},
      {"identifier 0", 0, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The author argument has no part in which row goes: row 5 has author "x" and is removed all
    // the same.
    bj::value h = Data("mutation { h: highlightRemove(id: " + std::to_string(tc.id) + ", author: \"ignored\") { id author color } }").at("h");
    EXPECT_EQ(h.at("id").as_int64(), tc.replyID);
    // The colour is checked only where a row was removed; every such row here is on brenk 1.
    if (tc.replyID) {
      EXPECT_EQ(h.at("color").as_string(), "#111");
    }
    EXPECT_EQ(Highlights("\"highlightId\" = " + std::to_string(tc.id)), tc.left);
  }
}

TEST_P(HighlightMemoMutations, MemoCreateOrUpdateAndRemove) {
  const std::string fields = "{ id author content questionId sourceId start length timestamp }";
  // Builds memoCreateOrUpdate under alias m, with question 1, source 2 and length 3 fixed.
  auto call = [&](std::int64_t id, const char* author, const char* content, std::int64_t start) {
    return "mutation { m: memoCreateOrUpdate(id: " + std::to_string(id) + ", author: " + Quoted(author) +
           ", content: " + Quoted(content) + ", questionId: 1, sourceId: 2, start: " + std::to_string(start) +
           ", length: 3) " + fields + " }";
  };
  // Row 1 is written directly, behind the counter, with content "old" and start 9.
  Exec(R"(INSERT INTO tbl_memo ("memoId", author, content, "questionId", "sourceId", start, length) VALUES (1, 'x', 'old', 1, 2, 9, 9))");
  struct Case {
    const char* what;
    std::string request;
    std::int64_t id;
    const char* author;
    const char* content;
    std::int64_t start;
  };
  // Traced: fresh finds 1 taken and gives 2; chosen 40 stays 40; updating 1 with empty author and
  // start 0 keeps "x" and 9 but writes the empty content; the next fresh one passes 40 and gives
  // 41.
  const Case cases[] = {
      {"fresh identifier past a row stored behind the counter", call(0, "ann", "first", 1), 2, "ann", "first", 1},
      {"chosen identifier", call(40, "bo", "second", 2), 40, "bo", "second", 2},
      {"update keeps zero fields and writes an empty content", call(1, "", "", 0), 1, "x", "", 9},
      {"fresh identifier after a chosen one", call(0, "cy", "third", 3), 41, "cy", "third", 3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    bj::value m = Data(tc.request).at("m");
    EXPECT_EQ(m.at("id").as_int64(), tc.id);
    EXPECT_EQ(m.at("author").as_string(), tc.author);
    EXPECT_EQ(m.at("content").as_string(), tc.content);
    EXPECT_EQ(m.at("start").as_int64(), tc.start);
    EXPECT_TRUE(m.at("timestamp").is_string());
    // Both the reply and the stored row are checked, so a reply built only from the input would
    // not pass.
    EXPECT_EQ(Text(R"(SELECT content FROM tbl_memo WHERE "memoId" = ?)", {tc.id}), tc.content);
    EXPECT_EQ(Scalar(R"(SELECT start FROM tbl_memo WHERE "memoId" = ?)", {tc.id}), tc.start);
  }

  struct Remove {
    std::int64_t id;
    std::int64_t replyID;
  };
  // Row 1 is removed once and then answers 0; a missing row, 0 and the negative -4 answer 0 as
  // well, and none leaves a row with that id.
  for (const Remove& tc : {Remove{1, 1}, Remove{1, 0}, Remove{999, 0}, Remove{0, 0}, Remove{-4, 0}}) {
    SCOPED_TRACE(tc.id);
    bj::value m = Data("mutation { m: memoRemove(id: " + std::to_string(tc.id) + ") { id content } }").at("m");
    EXPECT_EQ(m.at("id").as_int64(), tc.replyID);
    EXPECT_EQ(Memos("\"memoId\" = " + std::to_string(tc.id)), 0);
  }
  // Rows 2, 40 and 41 remain.
  EXPECT_EQ(Memos(), 3);
}

TEST_P(HighlightMemoMutations, BatchesWithNewAndExistingItems) {
  // Row 3 is written directly, so it is an existing item for the batch.
  Exec(R"(INSERT INTO tbl_highlight ("highlightId", author, "questionId", "brenkId", "sourceId", start, length) VALUES (3, 'x', 1, 1, 1, 1, 1))");
  // Four items: a fresh one, an update of 3 with empty author and start 0, another fresh one, and
  // chosen 20.
  bj::value r = Data(R"(mutation { b: highlightBatchCreateOrUpdate(highlights: [
      {author: "new1", questionId: 2, brenkId: 1, sourceId: 4, start: 1, length: 1, color: "#abc"},
      {id: 3, author: "", questionId: 5, brenkId: 2, sourceId: 4, start: 0, length: 8},
      {author: "new2", questionId: 2, brenkId: 1, sourceId: 6, start: 2, length: 2},
      {id: 20, author: "chosen", questionId: 2, brenkId: 1, sourceId: 4, start: 3, length: 3}])
    { sourceIds questionIds highlights { id author color start } } })")
                  .at("b");
  // Each source and question appears once, in the order first seen: sources 4, 4, 6, 4 give [4,6].
  EXPECT_EQ(bj::serialize(r.at("sourceIds")), "[4,6]");
  EXPECT_EQ(bj::serialize(r.at("questionIds")), "[2,5]");
  // The items come back as sent, not as stored: fresh items show id 0, and a colour only where the
  // item gave one.
  EXPECT_EQ(bj::serialize(r.at("highlights")),
            R"([{"author":"new1","color":"#abc","id":0,"start":1},{"author":"","color":"","id":3,"start":0},)"
            R"({"author":"new2","color":"","id":0,"start":2},{"author":"chosen","color":"","id":20,"start":3}])");
  // new1 takes 1, since the counter does not know row 3 yet; writing item 3 moves it past 3, so
  // new2 takes 4.
  EXPECT_EQ(Highlights("author = 'new1' AND \"highlightId\" = 1"), 1);
  EXPECT_EQ(Highlights("author = 'new2' AND \"highlightId\" = 4"), 1) << "the stored item 3 came first";
  // The update of 3 keeps author "x" and start 1, which were sent empty and 0, and writes length 8
  // and question 5.
  EXPECT_EQ(Highlights("\"highlightId\" = 3 AND author = 'x' AND start = 1 AND length = 8 AND \"questionId\" = 5"), 1);
  EXPECT_EQ(Highlights("\"highlightId\" = 20"), 1);
  // Chosen 20 moved the counter past it, so the next fresh single create gives 21.
  EXPECT_EQ(Data(HighlightCall(0, "after", 1, 1)).at("h").at("id").as_int64(), 21);

  // Memo 2 holds "kept" as content, to show that a batch update without content leaves it.
  Exec(R"(INSERT INTO tbl_memo ("memoId", author, content, "questionId", "sourceId", start, length) VALUES (2, 'x', 'kept', 1, 2, 9, 9))");
  bj::value m = Data(R"(mutation { b: memoBatchCreateOrUpdate(memos: [
      {id: 2, author: "y", sourceId: 7, questionId: 1},
      {author: "n", sourceId: 7, questionId: 3}])
    { sourceIds questionIds memos { id author content } } })")
                  .at("b");
  // content is null in the reply because no item carried one; the fresh item shows id 0, as sent.
  EXPECT_EQ(bj::serialize(m), R"({"memos":[{"author":"y","content":null,"id":2},{"author":"n","content":null,"id":0}],)"
                              R"("questionIds":[1,3],"sourceIds":[7]})");
  EXPECT_EQ(Text(R"(SELECT content FROM tbl_memo WHERE "memoId" = 2)"), "kept") << "absent content is not written";
  EXPECT_EQ(Text(R"(SELECT author FROM tbl_memo WHERE "memoId" = 2)"), "y");
  // The fresh memo, 3, is stored with no content at all, not an empty text.
  EXPECT_EQ(Text(R"(SELECT content FROM tbl_memo WHERE "memoId" = 3)"), "<null>");

  // Removes: items listed as given, a field the item did not carry is null.
  Exec(R"(INSERT INTO tbl_highlight ("highlightId", author, "questionId", "brenkId", "sourceId", start, length) VALUES (30, 'orphan', 1, 97, 1, 1, 1))");
  ::testing::internal::CaptureStdout();
  // One item with id 1 and source 4, one with no id, and 30, whose brenk 97 has no row.
  bj::value rm = Data(R"(mutation { b: highlightBatchRemove(highlights: [{id: 1, sourceId: 4}, {author: "no id"}, {id: 30}])
    { sourceIds questionIds highlights { id author sourceId } } })")
                    .at("b");
  std::string out = ::testing::internal::GetCapturedStdout();
  // A field the item did not carry comes back null; sourceIds gets 0 for the two items without a
  // source, after 4, in the order first seen.
  EXPECT_EQ(bj::serialize(rm), R"({"highlights":[{"author":null,"id":1,"sourceId":4},{"author":"no id","id":null,"sourceId":null},)"
                               R"({"author":null,"id":30,"sourceId":null}],"questionIds":[0],"sourceIds":[4,0]})");
  EXPECT_EQ(Highlights("\"highlightId\" IN (1, 30)"), 0) << "a highlight whose brenk is gone is removed by the batch";
  // The item without an id is reported on stdout as a failed deletion while the batch goes on and
  // answers without an error.
  EXPECT_NE(out.find("highlight deletion failed: ID must be positive"), std::string::npos) << out;
  // 999 has no row, yet it is echoed all the same; no item carries a source, so sourceIds is [0].
  bj::value mr = Data(R"(mutation { b: memoBatchRemove(memos: [{id: 2}, {id: 999}]) { sourceIds memos { id } } })").at("b");
  EXPECT_EQ(bj::serialize(mr), R"({"memos":[{"id":2},{"id":999}],"sourceIds":[0]})");
  // Only memo 3 is left.
  EXPECT_EQ(Memos(), 1);
}

// Without its list argument each batch field answers null; with an empty list it answers three
// empty lists; neither writes anything.
TEST_P(HighlightMemoMutations, AbsentAndEmptyBatches) {
  const char* fields[] = {"highlightBatchCreateOrUpdate", "highlightBatchRemove", "memoBatchCreateOrUpdate", "memoBatchRemove"};
  for (const char* f : fields) {
    SCOPED_TRACE(f);
    // The memo fields take "memos", the highlight fields "highlights".
    const bool memo = std::string(f).starts_with("memo");
    const std::string list = memo ? "memos" : "highlights";
    EXPECT_EQ(bj::serialize(Data(std::string("mutation { b: ") + f + " { sourceIds } }")), R"({"b":null})");
    EXPECT_EQ(bj::serialize(Data(std::string("mutation { b: ") + f + "(" + list + ": []) { sourceIds questionIds " + list + " { id } } }")),
              R"({"b":{")" + list + R"(":[],"questionIds":[],"sourceIds":[]}})");
  }
  EXPECT_EQ(Highlights() + Memos(), 0);
}

TEST_P(HighlightMemoMutations, RefusedWritesAreFieldErrors) {
  // Every write with author "refuse" and every remove of a "keep" row is refused from here on, in
  // both tables.
  RefuseAuthor("tbl_highlight");
  RefuseAuthor("tbl_memo");
  // Single writes: the failure's text and a null value, never a record as if written.
  struct Case {
    const char* what;
    std::string request;
  };
  Exec(R"(INSERT INTO tbl_memo ("memoId", author, content, "questionId", "sourceId", start, length) VALUES (8, 'x', 'c', 1, 2, 9, 9))");
  // Fresh and chosen identifiers fail alike, and so does an update of the existing memo 8.
  const Case cases[] = {
      {"highlight, fresh identifier", HighlightCall(0, "refuse", 1, 1)},
      {"highlight, chosen identifier", HighlightCall(60, "refuse", 1, 1)},
      {"memo, fresh identifier", R"(mutation { r: memoCreateOrUpdate(id: 0, author: "refuse", content: "", questionId: 1, sourceId: 1, start: 1, length: 1) { id } })"},
      {"memo update", R"(mutation { r: memoCreateOrUpdate(id: 8, author: "refuse", content: "", questionId: 1, sourceId: 1, start: 1, length: 1) { id } })"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    ::testing::internal::CaptureStdout();
    // Run, not Data, since errors are expected.
    bj::value v = Run(tc.request);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(v.as_object().contains("errors")) << bj::serialize(v);
    EXPECT_NE(std::string(v.at("errors").at(0).at("message").as_string()).find("write refused by the store"), std::string::npos)
        << bj::serialize(v);
    // The only field under data, whatever its alias, must be null: no record is given as if
    // written.
    EXPECT_TRUE(v.at("data").as_object().begin()->value().is_null()) << bj::serialize(v);
    // The store's text is also printed on stdout.
    EXPECT_NE(out.find("write refused by the store"), std::string::npos);
  }
  // No highlight was stored, and memo 8 still has author "x".
  EXPECT_EQ(Highlights(), 0);
  EXPECT_EQ(Text(R"(SELECT author FROM tbl_memo WHERE "memoId" = 8)"), "x");

  // Removes refused by the store: an error, and the row stays.
  Exec(R"(INSERT INTO tbl_highlight ("highlightId", author, "questionId", "brenkId", "sourceId", start, length) VALUES (9, 'keep', 1, 1, 1, 1, 1))");
  Exec(R"(UPDATE tbl_memo SET author = 'keep' WHERE "memoId" = 8)");
  for (const char* request : {"mutation { r: highlightRemove(id: 9) { id } }", "mutation { r: memoRemove(id: 8) { id } }"}) {
    SCOPED_TRACE(request);
    bj::value v = Run(request);
    ASSERT_TRUE(v.as_object().contains("errors")) << bj::serialize(v);
    // A refused remove answers an error and a null field.
    EXPECT_TRUE(v.at("data").at("r").is_null());
  }
  EXPECT_EQ(Highlights("\"highlightId\" = 9"), 1);
  EXPECT_EQ(Memos("\"memoId\" = 8"), 1);
}

TEST_P(HighlightMemoMutations, BatchGoesOnPastARefusedItem) {
  RefuseAuthor("tbl_highlight");
  RefuseAuthor("tbl_memo");
  ::testing::internal::CaptureStdout();
  // Five items: a good one, two refused ones (fresh and chosen 70), a null item and a last good
  // one.
  bj::value r = Data(R"(mutation { b: highlightBatchCreateOrUpdate(highlights: [
      {author: "one", questionId: 1, brenkId: 1, sourceId: 1, start: 1, length: 1},
      {author: "refuse", questionId: 1, brenkId: 1, sourceId: 2, start: 1, length: 1},
      {id: 70, author: "refuse", questionId: 1, brenkId: 1, sourceId: 2, start: 1, length: 1},
      null,
      {author: "two", questionId: 1, brenkId: 1, sourceId: 3, start: 1, length: 1}])
    { sourceIds highlights { id author } } })")
                  .at("b");
  std::string out = ::testing::internal::GetCapturedStdout();
  // Every item comes back as sent, refused and null ones included; source 2 of the refused items
  // still counts.
  EXPECT_EQ(bj::serialize(r), R"({"highlights":[{"author":"one","id":0},{"author":"refuse","id":0},{"author":"refuse","id":70},null,)"
                              R"({"author":"two","id":0}],"sourceIds":[1,2,3]})");
  EXPECT_EQ(Highlights(), 2);
  EXPECT_EQ(Highlights("author IN ('one', 'two')"), 2);
  // One line per item that was not written.
  std::size_t lines = 0;
  // One line per item not written: items 1 and 2, refused, and item 3, the null one, make 3.
  for (std::size_t p = 0; (p = out.find("highlightBatchCreateOrUpdate: item ", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 3u) << out;
  EXPECT_NE(out.find("item 1: "), std::string::npos) << out;

  // The memo batch and the removes behave alike.
  Exec(R"(INSERT INTO tbl_memo ("memoId", author, content, "questionId", "sourceId", start, length) VALUES (1, 'keep', 'c', 1, 2, 9, 9))");
  Exec(R"(INSERT INTO tbl_memo ("memoId", author, content, "questionId", "sourceId", start, length) VALUES (2, 'x', 'c', 1, 2, 9, 9))");
  ::testing::internal::CaptureStdout();
  // Item 1 tries to set memo 2's author to "refuse" and is refused; the items on either side are
  // written.
  Data(R"(mutation { b: memoBatchCreateOrUpdate(memos: [{author: "m1"}, {id: 2, author: "refuse"}, {author: "m2"}]) { memos { author } } })");
  // Memo 1's remove is refused and memo 2's still goes through.
  Data(R"(mutation { b: memoBatchRemove(memos: [{id: 1}, {id: 2}]) { sourceIds } })");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Memos("author IN ('m1', 'm2')"), 2);
  EXPECT_EQ(Memos("\"memoId\" = 1"), 1) << "the refused remove leaves its row";
  EXPECT_EQ(Memos("\"memoId\" = 2"), 0) << "the remove after it goes on";
  EXPECT_NE(out.find("memoBatchCreateOrUpdate: item 1: "), std::string::npos) << out;
  EXPECT_NE(out.find("memoBatchRemove: item 0: "), std::string::npos) << out;
}

// A large batch is read, written and answered item by item, never held whole: what it writes,
// answers and prints is what a small one gives, refused items included, wherever they stand.
TEST_P(HighlightMemoMutations, LargeBatchesAnswerAsSmallOnes) {
  RefuseAuthor("tbl_memo");
  // A list this short is read item by item only when its length in bytes does not count.
  graphql::SetLazyListBytes(0);
  // Puts the default bound back when the test ends, also when a failed ASSERT leaves it early.
  struct Restore {
    ~Restore() { graphql::SetLazyListBytes(graphql::kDefaultLazyListBytes); }
  } restore;
  // 300 items with refused ones at 1, 150 and 299: near the start, in the middle and last.
  constexpr int kItems = 300;
  std::string items;
  bj::array memos;
  for (int k = 0; k < kItems; ++k) {
    const bool refused = k == 1 || k == 150 || k == kItems - 1;
    const std::string author = refused ? "refuse" : "m" + std::to_string(k);
    // Sources cycle 1 to 7 by k % 7 + 1, and start is k, so each stored row can be matched to its
    // item.
    items += "{author: \"" + author + "\", content: \"c\", questionId: 1, sourceId: " + std::to_string(k % 7 + 1) +
             ", start: " + std::to_string(k) + ", length: 1}, ";
    // The expected reply is built alongside: each item as sent, with id 0, refused ones included.
    memos.push_back(bj::object{{"author", author}, {"id", 0}, {"sourceId", k % 7 + 1}});
  }
  ::testing::internal::CaptureStdout();
  bj::value r = Data("mutation { b: memoBatchCreateOrUpdate(memos: [" + items +
                     "]) { sourceIds questionIds memos { id author sourceId } } }")
                    .at("b");
  std::string out = ::testing::internal::GetCapturedStdout();
  // Question 1 once, and sources 1 to 7 once each, in the order first seen.
  EXPECT_EQ(r, (bj::value{{"memos", memos}, {"questionIds", {1}}, {"sourceIds", {1, 2, 3, 4, 5, 6, 7}}}));
  // 297 rows, one per item that was not refused.
  EXPECT_EQ(Memos(), kItems - 3);
  EXPECT_EQ(Memos("author = 'refuse'"), 0);
  // An item near the end is stored with its own start value.
  EXPECT_EQ(Memos("author = 'm298' AND start = 298"), 1);
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = out.find("memoBatchCreateOrUpdate: item ", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 3u) << out;
  // The lines name the refused items by their place in the list.
  for (const char* at : {"item 1: ", "item 150: ", "item 299: "}) EXPECT_NE(out.find(at), std::string::npos) << out;

  // Removing them: the reply gives the request's items back as they were given.
  std::string ids;
  bj::array given;
  // Ids from 1 to 350, 50 past the number of items, so ids with no row are in the list too.
  for (int id = 1; id <= kItems + 50; ++id) {
    ids += "{id: " + std::to_string(id) + "}, ";
    given.push_back(bj::object{{"id", id}});
  }
  bj::value rm = Data("mutation { b: memoBatchRemove(memos: [" + ids + "]) { sourceIds memos { id } } }").at("b");
  // Every item comes back as given; none carries a source, so sourceIds is [0].
  EXPECT_EQ(rm, (bj::value{{"memos", given}, {"sourceIds", {0}}}));
  EXPECT_EQ(Memos(), 0);
}

// A failure that makes SQLite roll back the whole transaction (as a full disk does) takes the
// items before it too: the batch stops and says so instead of answering as if they were written.
TEST_P(HighlightMemoMutations, BatchWhoseTransactionIsLostAnswersAnError) {
  // The test relies on SQLite's RAISE(ROLLBACK) ending the transaction the batch runs in.
  if (!IsSQLite()) GTEST_SKIP() << "only SQLite rolls a whole transaction back on a statement's failure";
  // Inserting author "lose all" ends the whole transaction, taking the rows written before it.
  Exec("CREATE TRIGGER lose_all BEFORE INSERT ON tbl_highlight WHEN NEW.author = 'lose all' "
       "BEGIN SELECT RAISE(ROLLBACK, 'transaction lost'); END");
  // Three items; the middle one loses the transaction after "one" was written.
  bj::value v = Run(R"(mutation { b: highlightBatchCreateOrUpdate(highlights: [
      {author: "one", brenkId: 1}, {author: "lose all", brenkId: 1}, {author: "two", brenkId: 1}]) { sourceIds } })");
  // The whole field fails with the trigger's text and null data.
  ASSERT_TRUE(v.as_object().contains("errors")) << bj::serialize(v);
  EXPECT_TRUE(v.at("data").at("b").is_null());
  EXPECT_NE(std::string(v.at("errors").at(0).at("message").as_string()).find("transaction lost"), std::string::npos)
      << bj::serialize(v);
  // Not even "one", written before the loss, is left.
  EXPECT_EQ(Highlights(), 0);
  // The connection is usable afterwards.
  EXPECT_EQ(Data(HighlightCall(0, "later", 1, 1)).at("h").at("author").as_string(), "later");
}

TEST_P(HighlightMemoMutations, Texts) {
  // Quotes and backslashes, characters outside ASCII, SQL text and 100000 characters, each written
  // as author and as content.
  const std::string texts[] = {
      "it's \"quoted\" \\ back\\slash", "Ünïcödé ✓ 漢字 🙂", "'); DROP TABLE tbl_highlight; --", std::string(100000, 'x'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    // The text goes into the request through Quoted and must come back unchanged.
    bj::value h = Data(HighlightCall(0, text, 1, 1)).at("h");
    EXPECT_EQ(h.at("author").as_string(), text);
    bj::value m = Data("mutation { m: memoCreateOrUpdate(id: 0, author: \"a\", content: " + Quoted(text) +
                       ", questionId: 1, sourceId: 1, start: 1, length: 1) { id content } }")
                      .at("m");
    EXPECT_EQ(m.at("content").as_string(), text);
    // The stored content is read back through a bound parameter and must equal the text.
    EXPECT_EQ(Text(R"(SELECT content FROM tbl_memo WHERE "memoId" = ?)", {m.at("id").as_int64()}), text);
  }
  // One highlight per text.
  EXPECT_EQ(Highlights(), 4);
}

// The last request leaves content out: on the single memo field it must be given, unlike in a
// batch item.
TEST_P(HighlightMemoMutations, BadInputWritesNothing) {
  // A value of the wrong type in an input object fails the request before any resolver runs.
  const char* requests[] = {
      R"(mutation { highlightBatchCreateOrUpdate(highlights: [{author: "ok"}, {start: "3"}]) { sourceIds } })",
      R"(mutation { memoBatchCreateOrUpdate(memos: [{author: "ok"}, {content: 5}]) { sourceIds } })",
      R"(mutation { highlightCreateOrUpdate(id: 0, author: 1, questionId: 1, brenkId: 1, sourceId: 1, start: 1, length: 1) { id } })",
      R"(mutation { memoCreateOrUpdate(id: 0, author: "a", questionId: 1, sourceId: 1, start: 1, length: 1) { id } })",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    bj::value v = Run(request);
    // data is null: the whole request fails, not just one field.
    EXPECT_TRUE(v.at("data").is_null()) << bj::serialize(v);
    EXPECT_TRUE(v.as_object().contains("errors"));
  }
  EXPECT_EQ(Highlights() + Memos(), 0);
}

// Identifiers outside 32 bits would come back as null and could never be addressed again (one
// at the top also left the counter nothing to hand out): they are refused. The largest
// 32-bit identifier is stored, and past it nothing is left: nothing wraps around.
TEST_P(HighlightMemoMutations, IdentifiersAtThe32BitLimits) {
  // The smallest and largest 64-bit ids, and the first values just outside the 32-bit range on
  // either side.
  for (std::int64_t id : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                          std::int64_t{2147483648}, std::int64_t{-2147483649}}) {
    bj::value v = Run(HighlightCall(id, "out", 1, 1));
    ASSERT_TRUE(v.as_object().contains("errors")) << bj::serialize(v);
    EXPECT_TRUE(v.at("data").at("h").is_null());
  }
  EXPECT_EQ(Highlights("author = 'out'"), 0);
  // Nothing out of range was stored, so the first fresh id is 1.
  EXPECT_EQ(Data(HighlightCall(0, "first", 1, 1)).at("h").at("id").as_int64(), 1);
  const std::int64_t max = 2147483647, min = -2147483648;
  // Both ends of the 32-bit range are stored under the id given.
  EXPECT_EQ(Data(HighlightCall(min, "min", 1, 1)).at("h").at("id").as_int64(), min);
  EXPECT_EQ(Data(HighlightCall(max, "max", 1, 1)).at("h").at("id").as_int64(), max);
  // After the largest id the counter has nothing to hand out: an error, instead of an id at the
  // bottom of the range.
  bj::value v = Run(HighlightCall(0, "past max", 1, 1));
  ASSERT_TRUE(v.as_object().contains("errors")) << bj::serialize(v);
  EXPECT_TRUE(v.at("data").at("h").is_null());
  EXPECT_EQ(Highlights("author = 'past max'"), 0);
  // The one negative row is min's.
  EXPECT_EQ(Highlights("\"highlightId\" < 0"), 1);
  // A stored negative identifier cannot be removed: an error, and the row stays.
  bj::value rm = Run("mutation { h: highlightRemove(id: " + std::to_string(min) + ") { id } }");
  ASSERT_TRUE(rm.as_object().contains("errors")) << bj::serialize(rm);
  EXPECT_TRUE(rm.at("data").at("h").is_null());
  // The same text the batch remove prints for an item without a positive id.
  EXPECT_EQ(rm.at("errors").at(0).at("message").as_string(), "highlight deletion failed: ID must be positive");
  EXPECT_EQ(Highlights("author = 'min'"), 1);
}

TEST_P(HighlightMemoMutations, AllEightFieldsNeedTheWriteRight) {
  const char* requests[] = {
      "mutation { r: highlightCreateOrUpdate(id: 0, author: \"a\", questionId: 1, brenkId: 1, sourceId: 1, start: 1, length: 1) { id } }",
      "mutation { r: highlightRemove(id: 1) { id } }",
      "mutation { r: highlightBatchCreateOrUpdate(highlights: [{author: \"a\"}]) { sourceIds } }",
      "mutation { r: highlightBatchRemove(highlights: [{id: 1}]) { sourceIds } }",
      "mutation { r: memoCreateOrUpdate(id: 0, author: \"a\", content: \"c\", questionId: 1, sourceId: 1, start: 1, length: 1) { id } }",
      "mutation { r: memoRemove(id: 1) { id } }",
      "mutation { r: memoBatchCreateOrUpdate(memos: [{author: \"a\"}]) { sourceIds } }",
      "mutation { r: memoBatchRemove(memos: [{id: 1}]) { sourceIds } }",
  };
  // Rows with id 1 exist, so a refusal cannot be taken for a missing row.
  Exec(R"(INSERT INTO tbl_highlight ("highlightId", author, "questionId", "brenkId", "sourceId", start, length) VALUES (1, 'x', 1, 1, 1, 1, 1))");
  Exec(R"(INSERT INTO tbl_memo ("memoId", author, content, "questionId", "sourceId", start, length) VALUES (1, 'x', 'c', 1, 2, 9, 9))");
  // Read right: queries only.
  server_->env->User().SetAccessRight("read");
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    bj::value v = Run(request);
    EXPECT_TRUE(v.at("data").at("r").is_null());
    EXPECT_EQ(v.at("errors").at(0).at("message").as_string(), "You are not allowed to change this project.");
  }
  EXPECT_EQ(Highlights(), 1);
  EXPECT_EQ(Memos(), 1);
  // The highlight counter, read through the open project's lease, still gives 0.
  EXPECT_EQ(server_->env->Use()->ids->GetHighlightID(false), 0) << "a refused field allocates nothing";
}

// Two connections on one project, each with counters of its own seeded alike, create at the
// same time: every creation is a new row, none overwrites another's.
TEST_P(HighlightMemoMutations, ConcurrentCreatorsNeverOverwrite) {
  // 2 writers, 40 single creates each, and a batch of 20 after every tenth single (i = 0, 10, 20,
  // 30).
  constexpr int kWriters = 2;
  constexpr int kSingles = 40;
  constexpr int kBatchItems = 20;
  // The second connection comes from Connect, with counters of its own seeded like the first's.
  std::vector<data_server::GraphqlServer*> conns = {server_, Connect()};
  std::vector<std::vector<std::int64_t>> ids(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // Each thread collects the ids its single creates got, and reports any reply with errors as a
    // failure.
    threads.emplace_back([&, w] {
      const std::string author = "w" + std::to_string(w);
      for (int i = 0; i < kSingles; ++i) {
        auto r = bj::parse(conns[w]->ExecuteQuery(HighlightCall(0, author, 1, i)).json);
        if (r.as_object().contains("errors")) {
          ADD_FAILURE() << bj::serialize(r);
          continue;
        }
        ids[w].push_back(r.at("data").at("h").at("id").as_int64());
        if (i % 10 == 0) {
          std::string items;
          for (int k = 0; k < kBatchItems; ++k) {
            items += "{author: \"" + author + "b\", questionId: 1, brenkId: 1, sourceId: 1, start: " + std::to_string(k) + ", length: 1}";
          }
          auto b = bj::parse(conns[w]->ExecuteQuery("mutation { highlightBatchCreateOrUpdate(highlights: [" + items + "]) { sourceIds } }").json);
          if (b.as_object().contains("errors")) ADD_FAILURE() << bj::serialize(b);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  for (int w = 0; w < kWriters; ++w) {
    for (std::int64_t id : ids[w]) {
      // No id was given twice, and each id's row holds its own writer's author, so nothing was
      // overwritten.
      EXPECT_TRUE(all.insert(id).second) << "identifier " << id << " given twice";
      EXPECT_EQ(Text(R"(SELECT author FROM tbl_highlight WHERE "highlightId" = ?)", {id}), "w" + std::to_string(w));
    }
  }
  // 2 × (40 + 4 × 20) = 240 rows.
  EXPECT_EQ(Highlights(), kWriters * (kSingles + kSingles / 10 * kBatchItems));
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(Highlights("author = 'w" + std::to_string(w) + "'"), kSingles);
    EXPECT_EQ(Highlights("author = 'w" + std::to_string(w) + "b'"), kSingles / 10 * kBatchItems);
  }
}

// The second argument names the instances "SQLite" and "Postgres" in the test names.
INSTANTIATE_TEST_SUITE_P(Engines, HighlightMemoMutations, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return info.param == Engine::kSQLite ? "SQLite" : "Postgres";
                         });

}  // namespace
