// The cloud live interface against the real binary: TLS, tickets, signed tokens, project
// databases on the test cluster, the account-service stand-in, parties of several users.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud.hpp"
#include "cloud_live.hpp"
#include "support/account_service.hpp"
#include "support/databases.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using boost::json::value;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

value Size(int n) { return value{{"connection_count", n}}; }

// The push with msg_id "i_0" that comes next, its json_data.
value Push(CloudClient& c) {
  value v = c.Next();
  EXPECT_TRUE(v.is_object()) << c.LastText();
  if (!v.is_object()) return nullptr;
  EXPECT_EQ(v.at("msg_id"), "i_0") << c.LastText();
  return v.at("json_data");
}

using Overrides = std::map<std::string, std::optional<std::string>>;

class LiveService {
 public:
  explicit LiveService(Overrides extra) {
    extra["project_privilege_endpoint"] = account.Endpoint();
    extra.try_emplace("LOGDIR", logs.Path() + "/");
    extra["TOLVANE_PRIVILEGE_TIMEOUT"] = "1";
    service = std::make_unique<CloudService>(extra);
  }
  testdb::AccountService account;
  testdb::TempDir logs{"tolvane-session-logs-"};
  std::unique_ptr<CloudService> service;
};

class CloudLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (HavePostgres()) live_ = new LiveService(Overrides{{"TOLVANE_MAX_WRITE_QUEUE_BYTES", "262144"}});
  }
  static void TearDownTestSuite() {
    delete live_;
    live_ = nullptr;
  }
  void SetUp() override {
    if (live_ == nullptr) GTEST_SKIP() << "no PostgreSQL in the test environment";
    project_ = pg_.Create();
    ASSERT_FALSE(project_.empty());
  }

  std::unique_ptr<CloudClient> Client(const std::string& user, const std::string& right = "",
                                      int receive_buffer = 0) {
    if (!right.empty()) live_->account.Grant(user, project_, right);
    net::ClientOptions tls = live_->service->Tls();
    tls.receive_buffer = receive_buffer;
    auto c = std::make_unique<CloudClient>(live_->service->Port(), tls, user);
    EXPECT_TRUE(c->Connect().ok());
    return c;
  }
  // Opens the test's project; the member count pushed by the join comes before the reply.
  void Open(CloudClient& c, int members, const std::string& access) {
    ASSERT_TRUE(c.Send("open", OpenRequest(project_)).ok());
    EXPECT_EQ(Push(c), Size(members));
    value r = c.Reply("open");
    ASSERT_TRUE(r.is_object()) << c.LastText();
    EXPECT_EQ(r.at("status"), 200);
    EXPECT_EQ(r.at("json_data"), (value{{"data", {{"dbOpen", {{"access", access}, {"status", "open"}}}}}}));
  }

  // What a member sees when another opens the project: the new count, then the opener's reply
  // (dbOpen is a mutation: its reply is the party's).
  void SawJoin(CloudClient& member, int members) {
    value v = member.Next();
    ASSERT_TRUE(v.is_object()) << member.LastText();
    EXPECT_EQ(v.at("json_data"), Size(members)) << member.LastText();
    v = member.Next();
    ASSERT_TRUE(v.is_object()) << member.LastText();
    EXPECT_EQ(v.at("msg_id"), "open") << member.LastText();
  }

  // Three members open the project in turn; those already in see each later one join.
  void OpenThree(CloudClient& a, const std::string& ra, CloudClient& b, const std::string& rb,
                 CloudClient& c, const std::string& rc) {
    Open(a, 1, ra);
    Open(b, 2, rb);
    SawJoin(a, 2);
    Open(c, 3, rc);
    SawJoin(a, 3);
    SawJoin(b, 3);
  }

  static inline LiveService* live_ = nullptr;
  testdb::PostgresDatabases pg_;
  std::string project_;
};

TEST_F(CloudLiveTest, AFullSessionOpensQueriesMutatesAndCloses) {
  std::string user = NewUser();
  auto c = Client(user, "owner");
  Open(*c, 1, "owner");

  value q = c->Ask("q1", "{ groupQueryList { id } }");
  ASSERT_TRUE(q.is_object());
  EXPECT_EQ(q, (value{{"msg_id", "q1"}, {"status", 200}, {"user", user},
                      {"json_data", {{"data", {{"groupQueryList", boost::json::array()}}}}}}));
  value m = c->Ask("m1", R"(mutation { groupCreateOrUpdate(id: 0, description: "g") { id description } })");
  EXPECT_EQ(m, (value{{"msg_id", "m1"}, {"status", 200}, {"user", user},
                      {"json_data", {{"data", {{"groupCreateOrUpdate", {{"description", "g"}, {"id", 1}}}}}}}}));
  std::size_t lines = live_->service->Proc().LineCount();
  ASSERT_TRUE(c->Socket().Close(1000, "bye").ok());
  ASSERT_NE(live_->service->Proc().WaitForLine([](const std::string& l) { return l.rfind("RemoveSession ", 0) == 0; },
                                               10s, lines),
            std::nullopt);

  // The session's own log, and no ticket on standard output.
  std::string log;
  for (const auto& f : std::filesystem::directory_iterator(live_->logs.Path())) {
    if (f.path().filename().string().rfind(user + "-", 0) == 0) log = ReadText(f.path());
  }
  for (const char* line : {"upgrading", "REQUEST q1 \"{ groupQueryList { id } }\"", "RESPONSE m1 200",
                           "Closing connection websocket: close 1000", "CLOSING EVERYTHING"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  for (const std::string& l : live_->service->Proc().Lines()) {
    EXPECT_EQ(l.find(c->Ticket()), std::string::npos) << l;
  }
  EXPECT_EQ(live_->service->Log().find(c->Ticket()), std::string::npos);
}

TEST_F(CloudLiveTest, RefusedTicketsAndFrames) {
  std::string user = NewUser();
  net::ClientOptions tls = live_->service->Tls();
  struct Case {
    const char* target;
    const char* message;
  };
  for (Case k : {Case{"/v1/tolvane", "Malformed ticket."}, Case{"/v1/tolvane?ticket=", "Invalid ticket."},
                 Case{"/v1/tolvane?ticket=AAAAAAAAAAAAAAAA", "Invalid ticket."}}) {
    net::WsClient ws(tls);
    net::HttpReply refusal;
    EXPECT_FALSE(ws.Connect("127.0.0.1", live_->service->Port(), k.target, {}, &refusal).ok());
    EXPECT_EQ(refusal.status, 200);
    EXPECT_EQ(boost::json::parse(refusal.body), (value{{"message", k.message}, {"status", false}})) << k.target;
  }
  auto c = Client(user, "write");
  CloudClient again(live_->service->Port(), tls, user);
  net::HttpReply used;
  EXPECT_FALSE(again.ConnectWith(c->Ticket(), &used).ok());
  EXPECT_EQ(boost::json::parse(used.body).at("message"), "Invalid ticket.");

  auto refusal = [](std::string id, int status, const char* text) {
    return value{{"msg_id", id}, {"status", status}, {"json_data", {{"errors", {{{"message", text}}}}}}};
  };
  ASSERT_TRUE(c->Socket().WriteText("not json").ok());
  EXPECT_EQ(c->Next(), refusal("", 400, "Unable to unmarshal message"));
  ASSERT_TRUE(c->Socket().WriteText(R"({"msg_id":"n","auth":"x"})").ok());
  EXPECT_EQ(c->Next(), refusal("n", 400, "Unable to unmarshal message"));
  ASSERT_TRUE(c->Socket().WriteText(AuthFrame("bad", "not.a.token", "{ groupQueryList { id } }")).ok());
  EXPECT_EQ(c->Next(), refusal("bad", 401, "Invalid Access Token"));
  ASSERT_TRUE(c->Socket().WriteText(AuthFrame("bearer", "Bearer " + c->Token(), "{ groupQueryList { id } }")).ok());
  EXPECT_EQ(c->Next(), refusal("bearer", 401, "Invalid Access Token"));
  ASSERT_TRUE(c->Socket().WriteText(AuthFrame("other", UserToken(NewUser()), "{ groupQueryList { id } }")).ok());
  EXPECT_EQ(c->Next(), refusal("other", 401, "Invalid user"));
  // The session goes on after each refusal.
  Open(*c, 1, "write");
}

TEST_F(CloudLiveTest, APartyOfThreeReceivesEachMutationAndTheCounts) {
  std::string ua = NewUser(), ub = NewUser(), uc = NewUser();
  auto a = Client(ua, "owner");
  auto b = Client(ub, "write");
  auto c = Client(uc, "read");
  OpenThree(*a, "owner", *b, "write", *c, "read");

  const std::string mutation = R"(mutation { groupCreateOrUpdate(id: 0, description: "ann") { id description } })";
  ASSERT_TRUE(b->Send("hb", mutation).ok());
  value expected{{"msg_id", "hb"}, {"status", 200}, {"user", ub},
                 {"json_data", {{"data", {{"groupCreateOrUpdate", {{"description", "ann"}, {"id", 1}}}}}}}};
  for (CloudClient* m : {a.get(), b.get(), c.get()}) EXPECT_EQ(m->Next(), expected) << m->User();

  // Not the party's: a query, a mutation with errors, one with a blank before "mutation", and
  // the reader's refused write.
  EXPECT_EQ(a->Ask("q", "{ groupMaxId(next: false) }").at("json_data"), (value{{"data", {{"groupMaxId", 1}}}}));
  value refused = c->Ask("hc", mutation);
  EXPECT_EQ(refused.at("json_data").at("errors").at(0).at("message"), "You are not allowed to change this project.");
  EXPECT_EQ(b->Ask("blank", " " + mutation).at("json_data").at("data").at("groupCreateOrUpdate").at("id"), 2);
  // Only the replies asked for came: the next frame each one gets is the next broadcast.
  ASSERT_TRUE(a->Send("ha", mutation).ok());
  for (CloudClient* m : {a.get(), b.get(), c.get()}) EXPECT_EQ(m->Next().at("msg_id"), "ha") << m->User();

  ASSERT_TRUE(c->Socket().Close(1000, "bye").ok());
  EXPECT_EQ(Push(*a), Size(2));
  EXPECT_EQ(Push(*b), Size(2));
}

// A second connection of the same user: the first gets the close frame with code 4000 and leaves
// the party at once; its own later end leaves the newer connection's membership alone.
TEST_F(CloudLiveTest, ANewerConnectionReplacesTheOlderOne) {
  std::string ua = NewUser(), ub = NewUser();
  auto b = Client(ub, "write");
  auto first = Client(ua, "owner");
  Open(*b, 1, "write");
  Open(*first, 2, "owner");
  SawJoin(*b, 2);

  auto second = Client(ua);
  std::string text;
  auto read = first->Socket().Read(text, nullptr, 20s);
  ASSERT_FALSE(read.ok()) << text;
  EXPECT_EQ(first->Socket().CloseCode(), 4000);
  const std::string reason = "Closing due to opening a new connection.";
  EXPECT_EQ(first->Socket().CloseReason(), reason);
  EXPECT_EQ(2 + reason.size(), 42u);
  EXPECT_EQ(Push(*b), Size(1));

  Open(*second, 2, "owner");
  SawJoin(*b, 2);
  // The older connection is gone for good by now (it answered the close); nothing of its end
  // reached the newer one or the party.
  const std::string mutation = R"(mutation { groupCreateOrUpdate(id: 0, description: "n") { id } })";
  value r = second->Ask("after", mutation);
  EXPECT_EQ(r.at("json_data").at("data").at("groupCreateOrUpdate").at("id"), 1) << second->LastText();
  EXPECT_EQ(b->Next().at("msg_id"), "after");
  EXPECT_EQ(second->Ask("q", "{ groupQueryList { id } }").at("status"), 200);
}

TEST_F(CloudLiveTest, TheAccountServicesFailuresGiveNoAccess) {
  std::string user = NewUser();
  auto c = Client(user);
  const testdb::AccountService::Reply replies[] = {
      {500, "Internal Server Error", false},
      {200, "<html>not json</html>", false},
      {200, "", true},  // never answers: the one-second bound of this service ends it
  };
  int i = 0;
  for (const auto& reply : replies) {
    live_->account.Set(user, project_, reply);
    std::string id = "open" + std::to_string(i++);
    value r = c->Ask(id, OpenRequest(project_));
    ASSERT_TRUE(r.is_object()) << c->LastText();
    EXPECT_EQ(r.at("json_data").at("errors").at(0).at("message"), "user does not have access to the project");
  }
  // A 500 whose body grants is a grant; the session has stayed usable throughout.
  live_->account.Set(user, project_, {500, testdb::AccountService::Granted(user, project_, "read"), false});
  Open(*c, 1, "read");
}

// A project whose database is gone: the client is told that it cannot be opened, in the
// field's own words; the database server's text, host and port go to the service log only.
TEST_F(CloudLiveTest, AProjectWhoseDatabaseIsGoneAnswersItsOwnMessageAndLogsTheReason) {
  std::string user = NewUser();
  const std::string gone = pg_.Unused();
  live_->account.Grant(user, gone, "owner");
  auto c = Client(user);
  value r = c->Ask("open", OpenRequest(gone));
  ASSERT_TRUE(r.is_object()) << c->LastText();
  EXPECT_EQ(r.at("json_data").at("data"), (value{{"dbOpen", nullptr}})) << c->LastText();
  EXPECT_EQ(r.at("json_data").at("errors").at(0).at("message"), "Unable to open database") << c->LastText();
  const std::string port = testdb::EnvOr("PGPORT", "5432");
  for (const std::string& server_words : {std::string("does not exist"), std::string("FATAL"),
                                          std::string("connection to server"), "port " + port}) {
    EXPECT_EQ(c->LastText().find(server_words), std::string::npos) << server_words << ": " << c->LastText();
  }
  // The operator reads which project, which user and what the server said.
  auto logged = [&] {
    const std::string log = live_->service->Log();
    const std::size_t at = log.find("Unable to open database " + gone + " for user " + user + ": ");
    return at != std::string::npos && log.find("does not exist", at) != std::string::npos;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s; !logged() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(logged()) << live_->service->Log().substr(0, 4000);
  // The connection goes on: the user's project that exists opens.
  live_->account.Grant(user, project_, "owner");
  Open(*c, 1, "owner");
}

TEST_F(CloudLiveTest, TheHookChangesRightsAndRevokes) {
  std::string uo = NewUser(), uw = NewUser(), ux = NewUser();
  auto owner = Client(uo, "owner");
  auto writer = Client(uw, "write");
  auto other = Client(ux, "write");
  OpenThree(*owner, "owner", *writer, "write", *other, "write");

  auto hook = [&](const std::string& body) {
    net::Headers h;
    h.Add("Authorization", "Bearer " + std::string(kInternalKey));
    return live_->service->Request("POST", "/v1/internal/partyhook", h, body).status;
  };
  EXPECT_EQ(hook(R"({"user":")" + uw + R"(","project":")" + project_ + R"(","privilege":"read"})"), 200);
  EXPECT_EQ(Push(*writer), (value{{"access_privilege", "read"}}));
  EXPECT_EQ(writer->Ask("w", R"(mutation { groupCreateOrUpdate(id: 0, description: "x") { id } })")
                .at("json_data").at("errors").at(0).at("message"),
            "You are not allowed to change this project.");
  EXPECT_EQ(hook(R"({"user":")" + uw + R"(","project":"nope"})"), 400);
  EXPECT_EQ(hook(R"({"user":"nope","project":")" + project_ + R"("})"), 400);

  // Single revoke: the user leaves whatever party it is in.
  EXPECT_EQ(hook(R"({"user":")" + ux + R"(","project":")" + project_ + R"(","revoke":true})"), 200);
  EXPECT_EQ(Push(*other), Size(2));
  value revoked = other->Next();
  EXPECT_EQ(revoked, (value{{"msg_id", "i_0"}, {"status", 403},
                            {"json_data", {{"errors", {{{"message", "Your access to the project has been revoked by the project owner."}}}}}}}));
  EXPECT_EQ(Push(*owner), Size(2));
  EXPECT_EQ(Push(*writer), Size(2));

  // Revoke all: the owner stays, the writer (now a reader) goes; its socket stays open.
  EXPECT_EQ(hook(R"({"user":")" + uo + R"(","project":")" + project_ + R"(","revoke":true,"all":true})"), 200);
  EXPECT_EQ(Push(*owner), Size(1));
  EXPECT_EQ(Push(*writer), Size(1));
  EXPECT_EQ(writer->Next().at("status"), 403);
  EXPECT_EQ(writer->Ask("q", "{ groupQueryList { id } }").at("json_data").at("errors").at(0).at("message").is_string(),
            true);
  EXPECT_EQ(owner->Ask("q", "{ groupQueryList { id } }").at("json_data"),
            (value{{"data", {{"groupQueryList", boost::json::array()}}}}));
}

// A member that stops reading is dropped by its own bounded queue; the others go on receiving
// every reply.
TEST_F(CloudLiveTest, AMemberThatStopsReadingHoldsUpNobody) {
  std::string ua = NewUser(), ub = NewUser(), us = NewUser();
  auto a = Client(ua, "write");
  auto b = Client(ub, "write");
  auto stuck = Client(us, "write", /*receive_buffer=*/4096);
  OpenThree(*a, "write", *b, "write", *stuck, "write");

  const std::string big(32 * 1024, 'x');
  constexpr int kMutations = 400;  // 13 MB towards the one that does not read
  std::thread reader([&] {
    int got = 0;
    bool dropped = false;
    while (got < kMutations) {
      value v = b->Next(30s);
      if (!v.is_object()) break;
      if (v.at("msg_id") == "i_0") {
        dropped = dropped || v.at("json_data") == Size(2);
        continue;
      }
      ++got;
    }
    EXPECT_EQ(got, kMutations);
    if (!dropped) {
      EXPECT_EQ(Push(*b), Size(2));
    }
  });
  int answered = 0;
  for (int i = 0; i < kMutations; ++i) {
    std::string id = "c" + std::to_string(i);
    ASSERT_TRUE(a->Send(id, "mutation { chatMessageCreateOrUpdate(id: 0, author: \"a\", message: \"" + big +
                                "\") { id message } }").ok());
    value v = a->Reply(id, 30s);
    if (v.is_object() && v.at("status") == 200) ++answered;
  }
  reader.join();
  EXPECT_EQ(answered, kMutations);
}

// Shorter bounds than the defaults: tickets valid for 2 seconds, connections read-idle for 2.
class CloudLiveDeadlineTest : public CloudLiveTest {
 protected:
  static void SetUpTestSuite() {
    if (HavePostgres()) live_ = new LiveService(Overrides{{"TOLVANE_TICKET_TTL", "2"}, {"TOLVANE_WS_READ_DEADLINE", "2"}});
  }
};

TEST_F(CloudLiveDeadlineTest, AnUnpresentedTicketExpires) {
  std::string user = NewUser();
  value t = AskTicket(live_->service->Port(), live_->service->Tls(), user);
  ASSERT_TRUE(t.is_object());
  std::this_thread::sleep_for(3s);
  CloudClient c(live_->service->Port(), live_->service->Tls(), user);
  net::HttpReply refusal;
  EXPECT_FALSE(c.ConnectWith(std::string(t.at("ticket").as_string()), &refusal).ok());
  EXPECT_EQ(boost::json::parse(refusal.body).at("message"), "Invalid ticket.");
}

TEST_F(CloudLiveDeadlineTest, AConnectionThatSendsNothingEndsAfterTheReadDeadline) {
  std::string ua = NewUser(), ub = NewUser();
  auto idle = Client(ua, "write");
  auto busy = Client(ub, "write");
  Open(*idle, 1, "write");
  Open(*busy, 2, "write");
  SawJoin(*idle, 2);
  // Pings keep a connection alive; data frames too.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(busy->Socket().Ping("keep").ok());
  }
  EXPECT_EQ(Push(*idle), Size(1));
  value closing = idle->Next();
  ASSERT_TRUE(closing.is_object()) << idle->LastText();
  EXPECT_EQ(closing.at("msg_id"), "");
  EXPECT_EQ(closing.at("status"), 500);
  EXPECT_EQ(closing.at("json_data").at("errors").at(0).at("message"), "i/o timeout");
  EXPECT_EQ(Push(*busy), Size(1));
  EXPECT_EQ(busy->Ask("q", "{ groupQueryList { id } }").at("status"), 200);
}

// A session whose log file cannot be opened (here: its directory removed while the service runs)
// is refused alone: it is closed with a reason, the error goes to the service log once, and the
// service and its other sessions go on.
TEST(CloudSessionLogTest, ASessionWhoseLogCannotBeOpenedIsRefusedAlone) {
  if (!HavePostgres()) GTEST_SKIP() << "no PostgreSQL in the test environment";
  testdb::TempDir logs("tolvane-session-logs-");
  const std::string dir = logs.Path() + "/sessions";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  LiveService live(Overrides{{"LOGDIR", dir + "/"}});
  const uint16_t port = live.service->Port();
  const net::ClientOptions tls = live.service->Tls();

  auto status = [](const value& reply) { return reply.is_object() ? reply.at("status") : value(); };

  CloudClient kept(port, tls, NewUser());
  ASSERT_TRUE(kept.Connect().ok());
  EXPECT_EQ(status(kept.Ask("q1", "{ __typename }")), 200);

  std::filesystem::remove_all(dir);
  const std::string refusedUser = NewUser();
  CloudClient refused(port, tls, refusedUser);
  ASSERT_TRUE(refused.Connect().ok());
  (void)refused.Send("q", "{ __typename }");
  EXPECT_TRUE(refused.Next().is_null()) << refused.LastText();
  EXPECT_EQ(refused.Socket().CloseCode(), 1011);
  EXPECT_EQ(refused.Socket().CloseReason(), "The session log cannot be opened.");

  EXPECT_EQ(status(kept.Ask("q2", "{ __typename }")), 200);
  EXPECT_EQ(live.service->Proc().WaitExit(0ms), std::nullopt) << "the service ended";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  CloudClient later(port, tls, NewUser());
  EXPECT_TRUE(later.Connect().ok());
  EXPECT_EQ(status(later.Ask("q3", "{ __typename }")), 200);

  std::string log = live.service->Log();
  const std::string line = "error opening file: open " + dir + "/" + refusedUser + "-";
  std::size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
