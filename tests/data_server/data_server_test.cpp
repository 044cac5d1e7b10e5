// The connection environment and GraphQL server without a socket: rights, conversions of input
// objects, the lease that keeps a project open while a resolver uses it, and the Int range.
#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "data_server/env/user_env.hpp"
#include "data_server/graphql_server.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "data_server/sqlite_project.hpp"
#include "models/config.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/from_map.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/records.hpp"
#include "storage/mapper.hpp"

namespace {

using namespace std::chrono_literals;

class DataServerTest : public data_server::testing::SQLiteProjectTest {
 protected:
  DataServerTest() : SQLiteProjectTest("ds") {}
};

TEST_F(DataServerTest, WriteRightRule) {
  struct Case {
    const char* right;
    bool mutate, query;
  };
  const Case cases[] = {
      {"", false, false},     {"read", false, true}, {"write", true, true},
      {"owner", true, true},  {"admin", false, false}, {"Owner", false, false},
  };
  auto env = data_server::env::NewUserEnv(boost::uuids::random_generator()(), nullptr, nullptr, true);
  int calls = 0;
  graphql::Resolver guarded = data_server::mutations::RequireWrite(
      env, [&calls](const graphql::ResolveParams&) -> graphql::Result {
        ++calls;
        return graphql::Value(1);
      });
  graphql::Value source;
  graphql::Args args;
  std::any ctx;
  auto schemaOwner = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.right);
    env->User().SetAccessRight(tc.right);
    EXPECT_EQ(!env->User().CanMutate().has_value(), tc.mutate);
    EXPECT_EQ(env->User().CanQuery(), tc.query);
    int before = calls;
    graphql::Result r = guarded({source, args, ctx, *schemaOwner->schema});
    if (tc.mutate) {
      EXPECT_FALSE(r.error.has_value());
      EXPECT_EQ(calls, before + 1);
    } else {
      EXPECT_EQ(r.error, std::optional<std::string>("You are not allowed to change this project."));
      EXPECT_EQ(calls, before) << "the resolver must not run without the right";
    }
  }
}

TEST_F(DataServerTest, WritesWithoutASocketFail) {
  auto env = data_server::env::NewUserEnv(boost::uuids::random_generator()(), nullptr, nullptr, true);
  EXPECT_EQ(env->User().WriteJSON(utils::WSMessage{}), "connection is nil, user does not seem to be connected");
  data_server::env::WS ws(nullptr, nullptr, nullptr);
  EXPECT_EQ(ws.WriteJSON(utils::WSMessage{}), "ws connection is nil, not sending message");
  ws.Close();
  ws.Close();
}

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
  EXPECT_EQ(wrong.ID, 7);
  EXPECT_EQ(wrong.Start, 0);
  EXPECT_EQ(wrong.Length, 0);
  EXPECT_EQ(wrong.Author, "");
  EXPECT_TRUE(wrong.Timestamp.IsZero());
  EXPECT_EQ(wrong.BrenkID, 0);
  EXPECT_EQ(models::types::HighlightFromMap({}).ID, 0);

  struct MemoCase {
    graphql::Map in;
    std::optional<std::string> content;
  };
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
  ASSERT_EQ(env->Connect(File("p.tvn"), "ignored"), std::nullopt);
  EXPECT_EQ(env->User().AccessRight(), "owner");
  auto lease = env->Use();
  ASSERT_TRUE(lease.has_value());
  auto closed = std::async(std::launch::async, [&] { return env->Disconnect(nullptr); });
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout) << "closed while in use";
  EXPECT_FALSE(lease->db->Exec("SELECT 1"));
  lease.reset();
  EXPECT_EQ(closed.get(), std::nullopt);
  EXPECT_FALSE(env->Use().has_value());
  EXPECT_EQ(env->User().AccessRight(), "");
  // A second close changes nothing and fails nothing.
  EXPECT_EQ(env->Disconnect(nullptr), std::nullopt);
}

TEST_F(DataServerTest, IntegersOutside32BitsComeBackAsNull) {
  {
    models::DBWrapper db = models::NewDBWrapper("sqlite3");
    ASSERT_FALSE(db.Open(File("big.tvn"), ""));
    ASSERT_FALSE(storage::InsertMany(*db.DB(), std::vector<models::types::Group>{{3000000000, "big"}, {4, "small"}}));
    (void)db.Close();
  }
  auto server = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  auto open = server->ExecuteQuery("mutation { dbOpen(name: \"" + File("big.tvn") + "\", uuid: \"\") { status } }");
  EXPECT_EQ(open.json, R"({"data":{"dbOpen":{"status":"open"}}})");
  EXPECT_TRUE(server->IsConnectedToDB());
  auto r = server->ExecuteQuery(
      "{ big: groupQueryById(id: 3000000000) { id description } max: groupMaxId(next: false) groupQueryList { id } }");
  EXPECT_EQ(r.json,
            R"({"data":{"big":{"description":"big","id":null},"groupQueryList":[{"id":4},{"id":null}],"max":null}})");
  server->Close(nullptr);
  EXPECT_FALSE(server->IsConnectedToDB());
}

TEST_F(DataServerTest, ClosedHandleAsDBWrapper) {
  auto server = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  auto r = server->ExecuteQuery("mutation { dbClose { status name uuid access } }");
  EXPECT_EQ(r.json, R"({"data":{"dbClose":{"access":"","name":"","status":"close","uuid":"00000000-0000-0000-0000-000000000000"}}})");
  // A document that opens and then uses the project runs in order.
  auto both = server->ExecuteQuery("mutation { a: dbOpen(name: \"" + File("q.tvn") + "\", uuid: \"u\") { status } b: dbClose { status } }");
  EXPECT_EQ(both.json, R"({"data":{"a":{"status":"open"},"b":{"status":"close"}}})");
}

}  // namespace
