// Cloud connections and their parties: opening a PostgreSQL project with the account service's
// right, the frames a party pushes, shared counters, the privilege hook's operations, and leaves
// matched to the connection that asks for them.
#include "data_server/env/party.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_server/env/privilege.hpp"
#include "data_server/graphql_server.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/config.hpp"
#include "models/dbwrapper_type.hpp"
#include "models/types/graphql_types.hpp"
#include "storage/connection.hpp"
#include "support/account_service.hpp"
#include "support/capture_stdout.hpp"
#include "support/databases.hpp"
#include "support/project_databases.hpp"
#include "utils/uuid.hpp"

namespace data_server {
namespace {

using env::PartyManager;

// A writer that keeps every frame; it can be made to refuse writes, as a connection does whose
// bounded queue a non-reading peer has filled.
class RecordingWS final : public env::WS {
 public:
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    frames_.clear();
  }
  bool closed = false;
  bool refuse = false;

 protected:
  utils::Result<void> SendText(std::string_view text) override {
    if (refuse) return utils::Error("write queue is full: peer does not read", utils::Error::Code::kConnection);
    std::lock_guard lock(mu_);
    frames_.emplace_back(text);
    return utils::Ok();
  }
  void CloseSocket() override { closed = true; }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
};

std::string Size(int n) {
  return R"({"msg_id":"i_0","status":200,"json_data":{"connection_count":)" + std::to_string(n) + "}}\n";
}
const std::string kRevoked =
    R"({"msg_id":"i_0","status":403,"json_data":{"errors":[{"message":"Your access to the project has been revoked by the project owner."}]}})"
    "\n";

struct Member {
  boost::uuids::uuid user;
  std::shared_ptr<RecordingWS> ws;
  std::unique_ptr<GraphqlServer> server;
};

class CloudPartyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testdb::PostgresWanted()) GTEST_SKIP() << "TOLVANE_TEST_PG is not set";
    models::types::InitGraphQLTypes();
    models::InitDBWrapperType();
    mutations::InitResultTypes();
    savedDriver_ = models::defaultDBDriver;
    models::SetPostgresSettings(testdb::PostgresSettingsFromEnv());
    models::defaultDBDriver = "postgres";
    env::SetPrivilegeEndpoint(account_.Endpoint());
    env::SetPrivilegeKey("k");
    env::SetPrivilegeTimeout(std::chrono::seconds(10));
    project_ = pg_.Create();
    ASSERT_FALSE(project_.empty());
  }
  void TearDown() override {
    (void)Release();
    for (auto& m : members_) {
      if (m->server) m->server->Close(nullptr);
    }
    members_.clear();
    if (!savedDriver_.empty()) models::defaultDBDriver = savedDriver_;
  }

  // A member of `parties` (by default the test's manager; another one stands for a second
  // service process on the same databases) with the right on project (by default the test's).
  Member& NewMember(std::string right, std::optional<boost::uuids::uuid> user = std::nullopt,
                    std::shared_ptr<PartyManager> parties = nullptr, const std::string& project = {}) {
    auto m = std::make_unique<Member>();
    m->user = user ? *user : gen_();
    m->ws = std::make_shared<RecordingWS>();
    m->server = NewGraphqlServer(m->user, parties ? parties : parties_, m->ws, /*local=*/false);
    if (!right.empty()) account_.Grant(boost::uuids::to_string(m->user), project.empty() ? project_ : project, right);
    members_.push_back(std::move(m));
    return *members_.back();
  }

  static std::string Open(Member& m, const std::string& project) {
    return m.server->ExecuteQuery("mutation { dbOpen(name: \"shown\", uuid: \"" + project + "\") { name status access } }")
        .json;
  }
  std::string Open(Member& m) { return Open(m, project_); }
  boost::uuids::uuid ProjectUUID() const {
    boost::uuids::uuid p{};
    EXPECT_TRUE(utils::ParseUUID(project_, p));
    return p;
  }

 public:
  // Holds an exclusive lock on tbl_chat of the project's database (a table only the counters
  // and the chat fields read) until Release.
  bool Stall(const std::string& project) {
    auto conn = storage::OpenPostgres(testdb::PostgresDatabases::ConnInfo(project), 1);
    if (!conn) return false;
    auto tx = (*conn)->Begin();
    if (!tx || !tx->Exec("LOCK TABLE tbl_chat IN ACCESS EXCLUSIVE MODE").ok()) return false;
    stallConn_ = *conn;
    stall_ = std::make_unique<storage::Transaction>(std::move(*tx));
    return true;
  }
  bool Release() {
    if (!stall_) return true;
    bool ok = stall_->Rollback().ok();
    stall_.reset();
    ok = stallConn_->Close().ok() && ok;
    stallConn_.reset();
    return ok;
  }
  // Whether a session of the stalled database waits for a lock.
  bool Waiting() {
    if (!stall_) return false;
    auto n = stall_->QueryScalar(
        "SELECT count(*) FROM pg_locks WHERE NOT granted AND database = "
        "(SELECT oid FROM pg_database WHERE datname = current_database())");
    return n && n->AsInt().value_or(0) > 0;
  }

 protected:
  boost::uuids::random_generator gen_;
  std::shared_ptr<storage::Connection> stallConn_;
  std::unique_ptr<storage::Transaction> stall_;
  testdb::AccountService account_;
  testdb::PostgresDatabases pg_;
  std::string project_;
  std::shared_ptr<PartyManager> parties_ = env::NewPartyManager();
  std::vector<std::unique_ptr<Member>> members_;
  std::string savedDriver_;
};

TEST_F(CloudPartyTest, MembersReceiveTheCountAsTheyJoinAndLeave) {
  Member& a = NewMember("owner");
  Member& b = NewMember("write");
  EXPECT_EQ(Open(a), R"({"data":{"dbOpen":{"access":"owner","name":"shown","status":"open"}}})");
  EXPECT_EQ(a.ws->Frames(), (std::vector<std::string>{Size(1)}));
  EXPECT_EQ(Open(b), R"({"data":{"dbOpen":{"access":"write","name":"shown","status":"open"}}})");
  EXPECT_EQ(a.ws->Frames(), (std::vector<std::string>{Size(1), Size(2)}));
  EXPECT_EQ(b.ws->Frames(), (std::vector<std::string>{Size(2)}));
  EXPECT_EQ(parties_->PartySize(ProjectUUID()), 2u);

  utils::WSMessage closing;
  closing.Status = 500;
  closing.Data = utils::RawJSON{R"({"errors":[{"message":"i/o timeout"}]})"};
  b.server->Close(&closing);
  EXPECT_EQ(a.ws->Frames().back(), Size(1));
  EXPECT_EQ(b.ws->Frames(), (std::vector<std::string>{Size(2), Size(1),
                                                        R"({"msg_id":"","status":500,"json_data":{"errors":[{"message":"i/o timeout"}]}})"
                                                        "\n"}));
  EXPECT_FALSE(b.server->IsConnectedToDB());

  EXPECT_EQ(a.server->ExecuteQuery("mutation { dbClose { status access } }").json,
            R"({"data":{"dbClose":{"access":"","status":"close"}}})");
  EXPECT_EQ(a.ws->Frames().back(), Size(0));
  EXPECT_EQ(parties_->PartyCount(), 0u);
}

TEST_F(CloudPartyTest, OpeningNeedsTheAccountServicesRight) {
  Member& none = NewMember("");
  EXPECT_EQ(Open(none), R"({"data":{"dbOpen":null},"errors":[{"message":"user does not have access to the project","locations":[{"line":1,"column":12}],"path":["dbOpen"]}]})");
  Member& odd = NewMember("admin");
  EXPECT_NE(Open(odd).find("user does not have access to the project"), std::string::npos);
  EXPECT_EQ(account_.Requests().size(), 2u);

  Member& reader = NewMember("read");
  {
    testdb::CaptureStdout out;
    EXPECT_NE(Open(reader, "not-a-uuid").find("\"errors\""), std::string::npos);
  }
  EXPECT_EQ(account_.Requests().size(), 2u);  // a project text that is no UUID asks nothing
  EXPECT_EQ(parties_->PartyCount(), 0u);
  EXPECT_TRUE(none.ws->Frames().empty());

  EXPECT_EQ(Open(reader), R"({"data":{"dbOpen":{"access":"read","name":"shown","status":"open"}}})");
  std::string refused = reader.server->ExecuteQuery(R"(mutation { groupCreateOrUpdate(id: 0, description: "g") { id } })").json;
  EXPECT_NE(refused.find("You are not allowed to change this project."), std::string::npos) << refused;
  EXPECT_EQ(reader.server->ExecuteQuery("{ groupQueryList { id } }").json, R"({"data":{"groupQueryList":[]}})");
}

TEST_F(CloudPartyTest, MembersAllocateFromTheSharedCounters) {
  Member& a = NewMember("owner");
  Member& b = NewMember("write");
  ASSERT_EQ(Open(a), R"({"data":{"dbOpen":{"access":"owner","name":"shown","status":"open"}}})");
  std::string first = a.server->ExecuteQuery(R"(mutation { groupCreateOrUpdate(id: 0, description: "a") { id } })").json;
  ASSERT_EQ(Open(b), R"({"data":{"dbOpen":{"access":"write","name":"shown","status":"open"}}})");
  std::string second = b.server->ExecuteQuery(R"(mutation { groupCreateOrUpdate(id: 0, description: "b") { id } })").json;
  std::string third = a.server->ExecuteQuery(R"(mutation { groupCreateOrUpdate(id: 0, description: "c") { id } })").json;
  EXPECT_EQ(first, R"({"data":{"groupCreateOrUpdate":{"id":1}}})");
  EXPECT_EQ(second, R"({"data":{"groupCreateOrUpdate":{"id":2}}})");
  EXPECT_EQ(third, R"({"data":{"groupCreateOrUpdate":{"id":3}}})");
  EXPECT_EQ(b.server->ExecuteQuery("{ groupQueryList { description } }").json,
            R"({"data":{"groupQueryList":[{"description":"a"},{"description":"b"},{"description":"c"}]}})");
}

TEST_F(CloudPartyTest, RevokingAllKeepsOwnersAndTheSockets) {
  Member& owner = NewMember("owner");
  Member& w1 = NewMember("write");
  Member& w2 = NewMember("write");
  for (Member* m : {&owner, &w1, &w2}) ASSERT_NE(Open(*m).find("\"open\""), std::string::npos);
  for (Member* m : {&owner, &w1, &w2}) m->ws->Clear();

  parties_->DisconnectAll(ProjectUUID());
  EXPECT_EQ(owner.ws->Frames(), (std::vector<std::string>{Size(2), Size(1)}));
  EXPECT_EQ(parties_->PartySize(ProjectUUID()), 1u);
  for (Member* m : {&w1, &w2}) {
    std::vector<std::string> frames = m->ws->Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), kRevoked);
    EXPECT_EQ(frames.front(), Size(2));
    EXPECT_FALSE(m->server->IsConnectedToDB());
    EXPECT_FALSE(m->ws->closed);
  }
  EXPECT_TRUE(owner.server->IsConnectedToDB());

  // The hook's single revoke and a privilege change for a project without a party change nothing.
  testdb::CaptureStdout out;
  parties_->ChangePrivilege(w1.user, gen_(), "read");
  parties_->DisconnectAll(gen_());
  EXPECT_NE(out.Text().find("  not present"), std::string::npos);
  parties_->Disconnect(owner.user, nullptr);
  EXPECT_EQ(parties_->PartyCount(), 0u);
  EXPECT_FALSE(owner.server->IsConnectedToDB());
}

TEST_F(CloudPartyTest, APrivilegeChangeReachesTheMemberAloneAndDecidesItsWrites) {
  Member& a = NewMember("write");
  Member& b = NewMember("write");
  ASSERT_NE(Open(a).find("\"open\""), std::string::npos);
  ASSERT_NE(Open(b).find("\"open\""), std::string::npos);
  a.ws->Clear();
  b.ws->Clear();
  parties_->ChangePrivilege(a.user, ProjectUUID(), "read");
  EXPECT_EQ(a.ws->Frames(),
            (std::vector<std::string>{R"({"msg_id":"i_0","status":200,"json_data":{"access_privilege":"read"}})" "\n"}));
  EXPECT_TRUE(b.ws->Frames().empty());
  EXPECT_NE(a.server->ExecuteQuery(R"(mutation { groupCreateOrUpdate(id: 0, description: "g") { id } })").json.find(
                "You are not allowed to change this project."),
            std::string::npos);
  parties_->ChangePrivilege(a.user, ProjectUUID(), "owner");
  EXPECT_EQ(a.server->ExecuteQuery(R"(mutation { groupCreateOrUpdate(id: 0, description: "g") { id } })").json,
            R"({"data":{"groupCreateOrUpdate":{"id":1}}})");
}

// The same user's older connection leaving after the newer one joined: the newer one keeps its
// membership, database and socket, and gets no frame of the older one's.
TEST_F(CloudPartyTest, ALeaveOfAnOlderConnectionLeavesTheNewerOneAlone) {
  Member& other = NewMember("write");
  Member& older = NewMember("write");
  Member& newer = NewMember("", older.user);
  ASSERT_NE(Open(other).find("\"open\""), std::string::npos);
  ASSERT_NE(Open(older).find("\"open\""), std::string::npos);
  ASSERT_NE(Open(newer).find("\"open\""), std::string::npos);
  EXPECT_EQ(parties_->PartySize(ProjectUUID()), 2u);
  EXPECT_EQ(newer.ws->Frames(), (std::vector<std::string>{Size(2)}));
  other.ws->Clear();
  older.ws->Clear();
  newer.ws->Clear();

  // The older connection's mutation reply is not the party's: it goes nowhere through it.
  utils::WSMessage reply;
  reply.ID = "m1";
  reply.Status = 200;
  EXPECT_FALSE(parties_->SendResponse(older.user, reply, older.server->env.get()));

  utils::WSMessage closing;
  closing.Status = 500;
  older.server->Close(&closing);
  EXPECT_EQ(parties_->PartySize(ProjectUUID()), 2u);
  EXPECT_TRUE(newer.server->IsConnectedToDB());
  EXPECT_TRUE(newer.ws->Frames().empty());
  EXPECT_TRUE(other.ws->Frames().empty());
  EXPECT_TRUE(older.ws->Frames().empty());

  EXPECT_TRUE(parties_->SendResponse(newer.user, reply, newer.server->env.get()));
  EXPECT_EQ(newer.ws->Frames().size(), 1u);
  EXPECT_EQ(other.ws->Frames().size(), 1u);

  // The hook's single revoke is meant for whatever connection the user has.
  parties_->Disconnect(newer.user, nullptr);
  EXPECT_FALSE(newer.server->IsConnectedToDB());
  EXPECT_EQ(parties_->PartySize(ProjectUUID()), 1u);
}

TEST_F(CloudPartyTest, OpeningAnotherProjectLeavesTheEarlierParty) {
  std::string second = pg_.Create();
  Member& a = NewMember("owner");
  Member& b = NewMember("owner");
  account_.Grant(boost::uuids::to_string(a.user), second, "owner");
  ASSERT_NE(Open(a).find("\"open\""), std::string::npos);
  ASSERT_NE(Open(b).find("\"open\""), std::string::npos);
  b.ws->Clear();
  ASSERT_NE(Open(a, second).find("\"open\""), std::string::npos);
  EXPECT_EQ(b.ws->Frames(), (std::vector<std::string>{Size(1)}));
  EXPECT_EQ(parties_->PartySize(ProjectUUID()), 1u);
  EXPECT_EQ(parties_->PartyCount(), 2u);
  EXPECT_TRUE(b.server->IsConnectedToDB());
  EXPECT_TRUE(a.server->IsConnectedToDB());
  EXPECT_EQ(a.ws->Frames().back(), Size(1));
}

TEST_F(CloudPartyTest, AMemberWhoseWritesFailHoldsUpNobody) {
  Member& stuck = NewMember("write");
  Member& a = NewMember("write");
  Member& b = NewMember("write");
  for (Member* m : {&stuck, &a, &b}) ASSERT_NE(Open(*m).find("\"open\""), std::string::npos);
  for (Member* m : {&stuck, &a, &b}) m->ws->Clear();
  stuck.ws->refuse = true;
  utils::WSMessage reply;
  reply.ID = "m1";
  reply.Status = 200;
  reply.User = boost::uuids::to_string(a.user);
  testdb::CaptureStdout out;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(parties_->SendResponse(a.user, reply, a.server->env.get()));
  EXPECT_EQ(a.ws->Frames().size(), 100u);
  EXPECT_EQ(b.ws->Frames().size(), 100u);
  EXPECT_NE(out.Text().find("write queue is full"), std::string::npos);
}

// A second service process on the same project database has its own party with its own
// counters: a reservation in this one passes the records the other stored since the open.
TEST_F(CloudPartyTest, AReservationPassesWhatAnotherProcessStored) {
  std::shared_ptr<PartyManager> otherProcess = env::NewPartyManager();
  Member& a = NewMember("owner");
  Member& b = NewMember("owner", std::nullopt, otherProcess);
  ASSERT_NE(Open(a).find("\"open\""), std::string::npos);
  ASSERT_NE(Open(b).find("\"open\""), std::string::npos);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(b.server->ExecuteQuery(R"(mutation { groupCreateOrUpdate(id: 0, description: "b") { id } })").json,
              R"({"data":{"groupCreateOrUpdate":{"id":)" + std::to_string(i) + "}}}");
  }
  EXPECT_EQ(a.server->ExecuteQuery("{ groupMaxId(next: true) }").json, R"({"data":{"groupMaxId":6}})");
  // The counter reads as the reservation left it; another kind's counter is its own.
  EXPECT_EQ(a.server->ExecuteQuery("{ groupMaxId(next: false) }").json, R"({"data":{"groupMaxId":6}})");
  EXPECT_EQ(a.server->ExecuteQuery("{ chatMessageMaxId(next: true) }").json, R"({"data":{"chatMessageMaxId":1}})");
  b.server->Close(nullptr);
}

// One project's database stalls (a lock the test holds on a table its counters are read from):
// the party of another project still gets its broadcasts while the stall lasts, whether the
// stalled party is forming (its counters are being read) or losing a member whose request waits
// on the database.
TEST_F(CloudPartyTest, AStalledDatabaseHoldsUpNoOtherParty) {
  auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  struct Case {
    const char* name;
    // Stalls work on project A and gives once it waits; its threads go to `pending`.
    std::function<void(const std::string& projectA, std::vector<std::future<void>>& pending)> stall;
  };
  const Case cases[] = {
      {"a party forming",
       [&](const std::string& projectA, std::vector<std::future<void>>& pending) {
         Member& first = NewMember("owner", std::nullopt, nullptr, projectA);
         ASSERT_TRUE(Stall(projectA));
         pending.push_back(std::async(std::launch::async, [&first, projectA] {
           EXPECT_NE(Open(first, projectA).find("\"open\""), std::string::npos);
         }));
         waitFor([&] { return Waiting(); });
       }},
      {"a member leaving while its request waits",
       [&](const std::string& projectA, std::vector<std::future<void>>& pending) {
         Member& busy = NewMember("write", std::nullopt, nullptr, projectA);
         ASSERT_NE(Open(busy, projectA).find("\"open\""), std::string::npos);
         ASSERT_TRUE(Stall(projectA));
         busy.ws->Clear();
         pending.push_back(std::async(std::launch::async, [&busy] {
           (void)busy.server->ExecuteQuery("{ chatMessageQueryList { id } }");
         }));
         waitFor([&] { return Waiting(); });
         // The owner revokes the member: the count goes out, then its database is closed once
         // the request lets go of it.
         pending.push_back(std::async(std::launch::async, [this, &busy] {
           utils::WSMessage revoked = env::RevocationFrame();
           parties_->Disconnect(busy.user, &revoked);
         }));
         waitFor([&] { return !busy.ws->Frames().empty(); });
         EXPECT_EQ(busy.ws->Frames(), (std::vector<std::string>{Size(0)}));
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string projectA = pg_.Create();
    ASSERT_FALSE(projectA.empty());
    {
      // The tables exist before the stall; the party goes with its one member.
      Member& maker = NewMember("owner", std::nullopt, nullptr, projectA);
      ASSERT_NE(Open(maker, projectA).find("\"open\""), std::string::npos);
      maker.server->Close(nullptr);
    }
    Member& b1 = NewMember("write");
    Member& b2 = NewMember("write");
    ASSERT_NE(Open(b1).find("\"open\""), std::string::npos);
    ASSERT_NE(Open(b2).find("\"open\""), std::string::npos);
    b1.ws->Clear();

    std::vector<std::future<void>> pending;
    // Let go before the pending work is waited for, whatever way this round ends.
    struct ReleaseAtExit {
      CloudPartyTest* t;
      ~ReleaseAtExit() { (void)t->Release(); }
    } release{this};
    tc.stall(projectA, pending);
    ASSERT_TRUE(Waiting()) << "the work on project A never waited for the test's lock";

    utils::WSMessage reply;
    reply.ID = "m1";
    reply.Status = 200;
    std::future<bool> sent = std::async(std::launch::async, [&] {
      return parties_->SendResponse(b2.user, reply, b2.server->env.get());
    });
    // The broadcast is waited for up to a bound, with the lock on A held all along.
    bool arrived = sent.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(arrived) << "the broadcast of another project's party waited for project A's database";
    EXPECT_TRUE(Waiting()) << "the stall on project A ended before the broadcast arrived";
    ASSERT_TRUE(Release());
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(b1.ws->Frames().size(), 1u);
    for (auto& f : pending) f.get();
  }
}

}  // namespace
}  // namespace data_server
