// The connection environment and GraphQL server without a socket: rights, conversions of input
// objects, the lease that keeps a project open while a resolver uses it, and the Int range.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "data_server/context.hpp"
#include "data_server/env/user_env.hpp"
#include "data_server/env/ws.hpp"
#include "data_server/graphql_server.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "data_server/sqlite_project.hpp"
#include "models/config.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/from_map.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/records.hpp"
#include "storage/mapper.hpp"
#include "utils/raw_json.hpp"

namespace {

using namespace std::chrono_literals;

// Hands "ds" to the SQLite project fixture; File(name), used throughout, gives a path in the
// fixture's place for project files.
class DataServerTest : public data_server::testing::SQLiteProjectTest {
 protected:
  DataServerTest() : SQLiteProjectTest("ds") {}
};

// The access right text alone decides both CanMutate and CanQuery, and the RequireWrite wrapper
// calls the wrapped resolver only when CanMutate succeeds. Matching is exact, so "Owner" with a
// capital grants as little as the unknown "admin".
TEST_F(DataServerTest, WriteRightRule) {
  struct Case {
    const char* right;
    bool mutate, query;
  };
  // Only "write" and "owner" may change the project; "read" may query only; an empty right may do
  // neither.
  const Case cases[] = {
      {"", false, false},     {"read", false, true}, {"write", true, true},
      {"owner", true, true},  {"admin", false, false}, {"Owner", false, false},
  };
  auto env = data_server::env::NewUserEnv(boost::uuids::random_generator()(), nullptr, nullptr, true);
  int calls = 0;
  // The wrapped resolver counts its calls, so a refusal that skipped it can be told apart from a
  // run that only returned an error.
  graphql::Resolver guarded =
      data_server::mutations::RequireWrite([&calls](const graphql::ResolveParams&) -> graphql::Result {
        ++calls;
        return graphql::Value(1);
      });
  graphql::Value source;
  graphql::Args args;
  // The context is taken once before the loop; the guard must still see each new right set on env,
  // since it reads the right through this context.
  std::any ctx = data_server::ContextOf(*env);
  // Only the schema of this server is used, to fill the ResolveParams handed to the guard.
  auto schemaOwner = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.right);
    env->User().SetAccessRight(tc.right);
    EXPECT_EQ(env->User().CanMutate().ok(), tc.mutate);
    EXPECT_EQ(env->User().CanQuery(), tc.query);
    // Calls are compared with the count before this case, so each case checks just its own call.
    int before = calls;
    graphql::Result r = guarded({source, args, ctx, *schemaOwner->schema});
    if (tc.mutate) {
      EXPECT_FALSE(r.error.has_value());
      EXPECT_EQ(calls, before + 1);
    } else {
      // The refusal is the exact text the mutations answer elsewhere, and no value comes with it.
      EXPECT_EQ(r.error, std::optional<std::string>("You are not allowed to change this project."));
      EXPECT_EQ(calls, before) << "the resolver must not run without the right";
    }
  }
}

// With nullptr where a socket is passed, writing a message fails with this text rather than being
// dropped unnoticed.
TEST_F(DataServerTest, WritesWithoutASocketFail) {
  auto env = data_server::env::NewUserEnv(boost::uuids::random_generator()(), nullptr, nullptr, true);
  auto sent = env->User().WriteJSON(utils::WSMessage{});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Message(), "connection is nil, user does not seem to be connected");
}

// A socket that records what the writer hands it, and fails its sends once told to.
class RecordingWS final : public data_server::env::WS {
 public:
  using WS::WS;
  // Each text SendText was given, in order, the ending newline included.
  std::vector<std::string> frames;
  // Counts CloseSocket calls, so the test can see what a second Close does.
  int closes = 0;
  // When not empty, every send fails with this text as a connection error and records nothing.
  std::string failWith;

 protected:
  // Called by the writer with the whole frame; the failure is returned unchanged so its text
  // reaches the caller.
  utils::Result<void> SendText(std::string_view text) override {
    if (!failWith.empty()) return utils::Error(failWith, utils::Error::Code::kConnection);
    frames.emplace_back(text);
    return utils::Ok();
  }
  void CloseSocket() override { ++closes; }
};

// A message goes out as its Encode() text plus "\n", one frame per write; each frame is also
// passed to the log callback as a RESPONSE line of id, status and data, while a frame that is not
// a message logs as "RESPONSE INVALID RESPONSE".
TEST_F(DataServerTest, TheWriterSendsOneLineEndedFramePerMessage) {
  std::vector<std::string> log;
  // The second argument gets one line per frame written; they are gathered in log to compare with
  // the expected RESPONSE lines.
  auto ws = std::make_shared<RecordingWS>(nullptr, [&log](std::string_view line) { log.emplace_back(line); });
  auto env = data_server::env::NewUserEnv(boost::uuids::random_generator()(), nullptr, ws, true);
  utils::WSMessage msg;
  msg.ID = "7";
  msg.Status = 200;
  // Encoded JSON text as data: it appears in the frame and in the log line exactly as given.
  msg.Data = utils::RawJSON{R"({"data":{"a":1}})"};
  ASSERT_TRUE(env->User().WriteJSON(msg).ok());
  // A plain JSON value written on the socket itself, bypassing the user environment; it is still
  // framed with a newline.
  ASSERT_TRUE(ws->WriteJSON(boost::json::value{{"k", 1}}).ok());
  ASSERT_EQ(ws->frames.size(), 2u);
  EXPECT_EQ(ws->frames[0], msg.Encode() + "\n");
  EXPECT_EQ(ws->frames[1], "{\"k\":1}\n");
  EXPECT_EQ(log, (std::vector<std::string>{R"(RESPONSE 7 200 {"data":{"a":1}})", "RESPONSE INVALID RESPONSE"}));

  // The socket's failure reaches the caller as it is.
  ws->failWith = "i/o timeout";
  // The same message written again after the socket was told to fail.
  auto failed = env->User().WriteJSON(msg);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "i/o timeout");

  // Closing twice must not fail; EXPECT_GE leaves open whether the second Close reaches
  // CloseSocket again.
  ws->Close();
  ws->Close();
  EXPECT_GE(ws->closes, 1);
}

// Every connection is served by the one schema of the process, and still each request acts on
// its own connection's project and right only.
TEST_F(DataServerTest, ConnectionsShareTheSchemaButNotTheirProjectsOrRights) {
  // Two servers made with separate UUIDs stand for two connections of the process.
  auto a = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  auto b = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  ASSERT_NE(a->schema, nullptr);
  // The same pointer: the schema is built once and handed to every server, and SharedSchema gives
  // that one too.
  EXPECT_EQ(a->schema, b->schema);
  EXPECT_EQ(a->schema, data_server::SharedSchema());

  // Only a opens a project; b has nothing open until its own dbOpen below.
  auto opened = a->ExecuteQuery("mutation { dbOpen(name: \"" + File("a.tvn") + "\", uuid: \"\") { status } }");
  EXPECT_EQ(opened.json, R"({"data":{"dbOpen":{"status":"open"}}})");
  EXPECT_EQ(a->ExecuteQuery("{ groupQueryList { id } }").json, R"({"data":{"groupQueryList":[]}})");
  // b's request runs on the shared schema, yet reads nothing of a's project.
  auto none = b->ExecuteQuery("{ groupQueryList { id } }");
  ASSERT_EQ(none.errors.size(), 1u) << none.json;
  EXPECT_EQ(none.errors[0].message, "no project is open");
  EXPECT_FALSE(b->IsConnectedToDB());

  // Right after its open, b may change its project (the remove below succeeds), while a, set to
  // "read", is refused the same mutation.
  opened = b->ExecuteQuery("mutation { dbOpen(name: \"" + File("b.tvn") + "\", uuid: \"\") { status } }");
  EXPECT_EQ(opened.json, R"({"data":{"dbOpen":{"status":"open"}}})");
  a->env->User().SetAccessRight("read");
  auto refused = a->ExecuteQuery("mutation { groupRemove(id: 1) { id } }");
  ASSERT_EQ(refused.errors.size(), 1u) << refused.json;
  EXPECT_EQ(refused.errors[0].message, "You are not allowed to change this project.");
  // On a new project there is no group 1, so the remove succeeds with id 0.
  EXPECT_EQ(b->ExecuteQuery("mutation { groupRemove(id: 1) { id } }").json,
            R"({"data":{"groupRemove":{"id":0}}})");

  // Interleaved requests of the two connections, from two threads, each on its own project.
  auto write = [](data_server::GraphqlServer& s, int first) {
    // Creates 50 groups with ids first to first+49, and returns the JSON of the first reply with
    // errors, or empty text when all succeed.
    for (int i = first; i < first + 50; ++i) {
      auto r = s.ExecuteQuery("mutation { groupCreateOrUpdate(id: " + std::to_string(i) +
                              ", description: \"g\") { id } }");
      if (r.HasErrors()) return r.json;
    }
    return std::string();
  };
  // a gets its write right back before its writer starts.
  a->env->User().SetAccessRight("owner");
  // a writes ids 1 to 50 and b 101 to 150 at the same time, on two threads.
  auto onA = std::async(std::launch::async, write, std::ref(*a), 1);
  auto onB = std::async(std::launch::async, write, std::ref(*b), 101);
  EXPECT_EQ(onA.get(), "");
  EXPECT_EQ(onB.get(), "");
  // Counts the groups whose id lies in [lo, hi) and all groups, so a row written into the wrong
  // project shows as a total above the in-range count.
  auto count = [](data_server::GraphqlServer& s, int lo, int hi) {
    boost::json::value v = boost::json::parse(s.ExecuteQuery("{ groupQueryList { id } }").json);
    int inRange = 0, total = 0;
    for (const auto& g : v.at("data").at("groupQueryList").as_array()) {
      ++total;
      auto id = g.at("id").as_int64();
      if (id >= lo && id < hi) ++inRange;
    }
    return std::pair(inRange, total);
  };
  // (50, 50) on each side: every project holds exactly its own connection's 50 groups.
  EXPECT_EQ(count(*a, 1, 51), std::pair(50, 50));
  EXPECT_EQ(count(*b, 101, 151), std::pair(50, 50));
  a->Close(nullptr);
  b->Close(nullptr);
}

// A request run on the shared schema without a connection acts as a connection with nothing
// open and no right: it reads nothing, writes nothing and cannot open a project.
TEST_F(DataServerTest, ARequestWithoutAConnectionActsOnNothing) {
  (void)data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  // The server made above is thrown away at once; only the schema it leaves behind is used.
  const graphql::Schema* schema = data_server::SharedSchema();
  ASSERT_NE(schema, nullptr);
  const std::string file = File("never.tvn");
  struct Case {
    std::string request;
    const char* error;
  };
  // A request with no connection is treated as no project and no right: reads find nothing open,
  // dbOpen is refused as for cloud use, and a mutation meets the write guard first.
  const Case cases[] = {
      {"{ groupQueryList { id } }", "no project is open"},
      {"{ groupMaxId(next: true) }", "no project is open"},
      {"mutation { dbOpen(name: \"" + file + "\", uuid: \"\") { status } }",
       "cloud projects cannot be opened by this service"},
      {"mutation { groupRemove(id: 1) { id } }", "You are not allowed to change this project."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    // graphql::Execute runs the request on the schema alone, with no connection context.
    graphql::ExecuteResult r = graphql::Execute(*schema, tc.request);
    ASSERT_EQ(r.errors.size(), 1u) << r.json;
    EXPECT_EQ(r.errors[0].message, tc.error);
  }
  // dbOpen is refused before any file is made at that path.
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The maps stand for resolver arguments: each known key with a value of the right kind is copied
// into the record, and "unknown" is ignored.
TEST_F(DataServerTest, HighlightAndMemoFromMap) {
  json::Time t;
  t.unix_seconds = 1700000000;
  graphql::Map full{{"id", 7},          {"author", "ann"}, {"questionId", 2}, {"brenkId", 3}, {"sourceId", 4},
                    {"start", 5},       {"length", 6},     {"timestamp", t},  {"color", "#fff"}, {"unknown", 1}};
  auto h = models::types::HighlightFromMap(full);
  EXPECT_EQ(h.ID, 7);
  EXPECT_EQ(h.Author, "ann");
  EXPECT_EQ(h.QuestionID, 2);
  EXPECT_EQ(h.BrenkID, 3);
  EXPECT_EQ(h.SourceID, 4);
  EXPECT_EQ(h.Start, 5);
  EXPECT_EQ(h.Length, 6);
  EXPECT_EQ(h.Timestamp, t);
  EXPECT_EQ(h.Color, "#fff");

  // Values of the wrong kind leave the zero value.
  auto wrong = models::types::HighlightFromMap(
      {{"id", 7}, {"start", "3"}, {"length", 2.5}, {"author", 1}, {"timestamp", "2024-01-01T00:00:00Z"}, {"brenkId", nullptr}});
  // id 7 is still copied while each wrongly typed key leaves zero: "3" as text, 2.5 as a fraction,
  // a number as author, a time as text and a null brenk.
  EXPECT_EQ(wrong.ID, 7);
  EXPECT_EQ(wrong.Start, 0);
  EXPECT_EQ(wrong.Length, 0);
  EXPECT_EQ(wrong.Author, "");
  EXPECT_TRUE(wrong.Timestamp.IsZero());
  EXPECT_EQ(wrong.BrenkID, 0);
  // An empty map gives the all-zero record.
  EXPECT_EQ(models::types::HighlightFromMap({}).ID, 0);

  struct MemoCase {
    graphql::Map in;
    std::optional<std::string> content;
  };
  // Content is optional: absent, null or not a text all give nullopt, while an empty text stays an
  // empty text, so a write can tell "no content" from "clear the content".
  const MemoCase memos[] = {
      {{}, std::nullopt},
      {{{"content", nullptr}}, std::nullopt},
      {{{"content", 3}}, std::nullopt},
      {{{"content", ""}}, std::string("")},
      {{{"content", "note"}}, std::string("note")},
  };
  for (const MemoCase& tc : memos) EXPECT_EQ(models::types::MemoFromMap(tc.in).Content, tc.content);
  auto m = models::types::MemoFromMap({{"id", 9}, {"author", "bo"}, {"questionId", 1}, {"sourceId", 2},
                                       {"start", 3}, {"length", 4}, {"timestamp", t}});
  EXPECT_EQ(m.ID, 9);
  EXPECT_EQ(m.Author, "bo");
  EXPECT_EQ(m.QuestionID, 1);
  EXPECT_EQ(m.SourceID, 2);
  EXPECT_EQ(m.Start, 3);
  EXPECT_EQ(m.Length, 4);
  EXPECT_EQ(m.Timestamp, t);
}

TEST_F(DataServerTest, AnOpenProjectIsNotClosedUnderAResolver) {
  auto env = data_server::env::NewUserEnv(boost::uuids::random_generator()(), nullptr, nullptr, true);
  // The second argument's value plays no part in the checks here; on a local connection the right
  // becomes "owner".
  ASSERT_TRUE(env->Connect(File("p.tvn"), "ignored").ok());
  EXPECT_EQ(env->User().AccessRight(), "owner");
  // While this lease lives, the project must stay open for its user.
  auto lease = env->Use();
  ASSERT_TRUE(lease.has_value());
  // Disconnect runs on another thread so that its wait for the lease can be observed.
  auto closed = std::async(std::launch::async, [&] { return env->Disconnect(nullptr); });
  // Still waiting after 200ms shows Disconnect is held by the lease instead of closing under it.
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout) << "closed while in use";
  // The lease's connection still runs statements while Disconnect waits.
  EXPECT_TRUE(lease->db->Exec("SELECT 1").ok());
  // Dropping the lease is what lets Disconnect finish.
  lease.reset();
  EXPECT_TRUE(closed.get().ok());
  // Once closed, no lease is handed out and the right is cleared.
  EXPECT_FALSE(env->Use().has_value());
  EXPECT_EQ(env->User().AccessRight(), "");
  // A second close changes nothing and fails nothing.
  EXPECT_TRUE(env->Disconnect(nullptr).ok());
}

TEST_F(DataServerTest, IntegersOutside32BitsComeBackAsNull) {
  {
    models::DBWrapper db = models::NewDBWrapper("sqlite3");
    ASSERT_TRUE(db.Open(File("big.tvn"), "").ok());
    // Group 3000000000 is written straight into the file beneath the GraphQL layer, so the store
    // holds an id beyond Int's 32 bits.
    ASSERT_TRUE(storage::InsertMany(*db.DB(), std::vector<models::types::Group>{{3000000000, "big"}, {4, "small"}}).ok());
    (void)db.Close();
  }
  auto server = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  auto open = server->ExecuteQuery("mutation { dbOpen(name: \"" + File("big.tvn") + "\", uuid: \"\") { status } }");
  EXPECT_EQ(open.json, R"({"data":{"dbOpen":{"status":"open"}}})");
  EXPECT_TRUE(server->IsConnectedToDB());
  // The big row is asked for by id, for the largest id and in the list; its id comes back null in
  // each place, and groupMaxId(next: false) gives 4, the largest id that fits.
  auto r = server->ExecuteQuery(
      "{ big: groupQueryById(id: 3000000000) { id description } max: groupMaxId(next: false) groupQueryList { id } }");
  // The counter passes by a row beyond 32 bits (stored before such identifiers were refused):
  // it would leave nothing to hand out.
  EXPECT_EQ(r.json,
            R"({"data":{"big":{"description":"big","id":null},"groupQueryList":[{"id":4},{"id":null}],"max":4}})");
  // Close ends the connection to the project, as the check after it shows.
  server->Close(nullptr);
  EXPECT_FALSE(server->IsConnectedToDB());
}

// dbClose with nothing open answers a closed handle: empty name and access, and the all-zero UUID.
TEST_F(DataServerTest, ClosedHandleAsDBWrapper) {
  auto server = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  auto r = server->ExecuteQuery("mutation { dbClose { status name uuid access } }");
  EXPECT_EQ(r.json, R"({"data":{"dbClose":{"access":"","name":"","status":"close","uuid":"00000000-0000-0000-0000-000000000000"}}})");
  // A document that opens and then uses the project runs in order.
  auto both = server->ExecuteQuery("mutation { a: dbOpen(name: \"" + File("q.tvn") + "\", uuid: \"u\") { status } b: dbClose { status } }");
  EXPECT_EQ(both.json, R"({"data":{"a":{"status":"open"},"b":{"status":"close"}}})");
}

}  // namespace

namespace {

// Which projects a cloud request's dbOpen fields will ask about, found before the request runs
// so that they can be asked without holding the connection's thread: exactly those the
// execution would ask about, in its order.
TEST_F(DataServerTest, TheRightsARequestWillAskForAreFoundBeforeItRuns) {
  // Two fixed UUIDs, so the expected lists can be written out in text form.
  const std::string a = "8c5f3c1e-0b7a-4f43-9d3e-2a5d8c7e6f10";
  const std::string b = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
  struct Case {
    const char* what;
    std::string request;
    std::vector<std::string> asked;
  };
  // One dbOpen field, reused across cases, that asks about a.
  const std::string open = "dbOpen(name: \"p\", uuid: \"" + a + "\") { status }";
  // Only dbOpen fields that would run count: skipped or excluded ones, one without a name, with a
  // null name, a variable with no value or a uuid that does not parse ask nothing. A request that
  // fails parsing or validation, that cannot pick its operation, or that is a query asks nothing
  // at all.
  const Case cases[] = {
      {"one open", "mutation { " + open + " }", {a}},
      {"then another mutation", "mutation { " + open + " groupCreateOrUpdate(id: 0, description: \"g\") { id } }", {a}},
      {"two projects under aliases, in order",
       "mutation { x: dbOpen(name: \"p\", uuid: \"" + b + "\") { status } y: " + open + " }", {b, a}},
      {"the same field twice runs once", "mutation { " + open + " " + open + " }", {a}},
      {"through a fragment and an inline fragment",
       "mutation { ...F ... on Mutation { z: dbOpen(name: \"q\", uuid: \"" + b + "\") { name } } } fragment F on Mutation { " +
           open + " }",
       {a, b}},
      {"a variable's default", "mutation ($u: String = \"" + a + "\") { dbOpen(name: \"p\", uuid: $u) { status } }", {a}},
      {"skipped", "mutation { dbOpen(name: \"p\", uuid: \"" + a + "\") @skip(if: true) { status } }", {}},
      {"not included", "mutation { dbOpen(name: \"p\", uuid: \"" + a + "\") @include(if: false) { status } }", {}},
      {"without a name", "mutation { dbOpen(uuid: \"" + a + "\") { status } }", {}},
      {"a name that is null", "mutation { dbOpen(name: null, uuid: \"" + a + "\") { status } }", {}},
      {"a variable without a value", "mutation ($u: String) { dbOpen(name: \"p\", uuid: $u) { status } }", {}},
      {"no UUID", "mutation { dbOpen(name: \"p\", uuid: \"not-a-uuid\") { status } }", {}},
      {"fails validation", "mutation { " + open + " noSuchField }", {}},
      {"fails parsing", "mutation { " + open, {}},
      {"two operations and no name", "mutation A { " + open + " } mutation B { " + open + " }", {}},
      {"a query", "{ groupQueryList { id } }", {}},
      {"the name only inside a text", "mutation { groupCreateOrUpdate(id: 0, description: \"dbOpen\") { id } }", {}},
  };
  // The last argument false makes a cloud server and true a local one; only the cloud one asks
  // about rights.
  auto cloud = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, false);
  auto local = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::vector<std::string> asked;
    // AccessQuestions returns UUIDs; they are turned into text to compare with the expected lists.
    for (const auto& u : cloud->AccessQuestions(tc.request)) asked.push_back(boost::uuids::to_string(u));
    EXPECT_EQ(asked, tc.asked);
    // Local mode never asks.
    EXPECT_TRUE(local->AccessQuestions(tc.request).empty());
  }
  // However many dbOpen fields a request has, at most one past the bound is listed: enough for
  // the caller to refuse the request.
  std::string many = "mutation {";
  // 100 dbOpen fields under aliases f0 to f99, each with its own random UUID, so no two are folded
  // into one.
  for (int i = 0; i < 100; ++i) {
    many += " f" + std::to_string(i) + ": dbOpen(name: \"p\", uuid: \"" + boost::uuids::to_string(boost::uuids::random_generator()()) + "\") { status }";
  }
  many += " }";
  // The list stops one past kMaxAskedAhead, however many fields follow.
  EXPECT_EQ(cloud->AccessQuestions(many).size(), data_server::GraphqlServer::kMaxAskedAhead + 1);
}

}  // namespace
