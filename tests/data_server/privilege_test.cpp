// The account-service privilege lookup against a stand-in account service, and the privilege
// record's JSON.
#include "data_server/env/privilege.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include "support/account_service.hpp"
#include "support/capture_stdout.hpp"
#include "support/environment.hpp"
#include "utils/log.hpp"

namespace {

using data_server::env::GetAccessRight;
using data_server::env::HasPrivilege;
using testdb::AccountService;

// The key every lookup sends; the first test checks that each request's Authorization header is
// "Bearer " followed by exactly this text.
constexpr char kKey[] = "internal-key-for-lookups";

// Each test gets its own account service, a fresh random user and project, a 10 s time limit and
// the default bounds, so no grant, bound or time limit carries over from another test.
class PrivilegeLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_server::env::SetPrivilegeEndpoint(service_.Endpoint());
    data_server::env::SetPrivilegeKey(kKey);
    data_server::env::SetPrivilegeTimeout(std::chrono::seconds(10));
    data_server::env::SetPrivilegeBounds(data_server::env::kDefaultMaxLookups,
                                         data_server::env::kDefaultMaxUserLookups);
    // Without this reset, failures logged by an earlier test could hold back the once-a-minute
    // service log lines that the log test counts.
    data_server::env::ResetLookupFailureLog();
    user_ = gen_();
    project_ = gen_();
    userText_ = boost::uuids::to_string(user_);
    projectText_ = boost::uuids::to_string(project_);
  }

  boost::uuids::random_generator gen_;
  AccountService service_;
  boost::uuids::uuid user_, project_;
  std::string userText_, projectText_;
};

// Each pass grants a new right and asks twice, once through GetAccessRight and once through
// HasPrivilege, so three rights give 3 × 2 = 6 requests.
TEST_F(PrivilegeLookupTest, AGrantGivesTheRightAndTheRequestCarriesTheKey) {
  for (std::string right : {"owner", "write", "read"}) {
    service_.Grant(userText_, projectText_, right);
    EXPECT_EQ(GetAccessRight(user_, project_), right);
    EXPECT_TRUE(HasPrivilege(user_, project_));
  }
  auto seen = service_.Requests();
  ASSERT_EQ(seen.size(), 6u);  // one request per question, nothing cached
  for (const auto& s : seen) {
    // The path puts the project first and the user last; SeenOf further down depends on that
    // order.
    EXPECT_EQ(s.target, "/privilege/" + projectText_ + "/" + userText_);
    EXPECT_EQ(s.authorization, std::string("Bearer ") + kKey);
  }
}

// Each reply the account service may give, and what the caller and standard output see.
TEST_F(PrivilegeLookupTest, RepliesThatGiveNoAccessOrAreStillAccepted) {
  // The echoed user differs from the asked one only in letter case; the case expects a mismatch,
  // so the echo is compared as text, not as a UUID.
  std::string upperUser = userText_;
  for (char& c : upperUser) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    AccountService::Reply reply;
    bool has;
    std::string right;
    // Per case, `has` and `right` are what HasPrivilege and GetAccessRight must return for that
    // reply.
    std::string printed;  // the line printed, "" for none
  };
  const Case cases[] = {
      {"refused", {200, R"({"status":false,"message":"not a member"})"}, false, "", "No access not a member\n"},
      {"echo in upper case",
       {200, AccountService::Granted(upperUser, projectText_, "write")},
       false,
       "",
       "User or project mismatch in request and response. " + upperUser + "\n"},
      {"echo of another project",
       {200, AccountService::Granted(userText_, boost::uuids::to_string(gen_()), "write")},
       false,
       "",
       "User or project mismatch in request and response. " + userText_ + "\n"},
      {"status 500 with an accepted body", {500, AccountService::Granted(userText_, projectText_, "read")}, true, "read", ""},
      {"status 404 with an accepted body", {404, AccountService::Granted(userText_, projectText_, "owner")}, true, "owner", ""},
      {"status 500, no JSON", {500, "Internal Server Error"}, false, "", "No access \n"},
      {"not JSON", {200, "<html>hello</html>"}, false, "", "No access \n"},
      {"empty body", {200, ""}, false, "", "No access \n"},
      {"an array", {200, "[true]"}, false, "", "No access \n"},
      {"status as text", {200, R"({"status":"true","privilege":{}})"}, false, "", "No access \n"},
      {"empty right", {200, AccountService::Granted(userText_, projectText_, "")}, true, "", ""},
      {"unknown right carried as is", {200, AccountService::Granted(userText_, projectText_, "admin")}, true, "admin", ""},
      {"trailing text after the reply",
       {200, AccountService::Granted(userText_, projectText_, "write") + " trailing"},
       true,
       "write",
       ""},
  };
  // Each case is asked twice, once per function, so a case that prints prints its line twice. The
  // HTTP status alone never refuses: 404 and 500 with an accepted body still grant. The status
  // field must be a JSON boolean, an empty or unknown right still counts as access, and text after
  // the JSON object is ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.Set(userText_, projectText_, c.reply);
    testdb::CaptureStdout out;
    EXPECT_EQ(GetAccessRight(user_, project_), c.right);
    EXPECT_EQ(HasPrivilege(user_, project_), c.has);
    EXPECT_EQ(out.Text(), c.printed + c.printed);
  }
}

// With a reply that never comes, each call gives up after 300 ms; two calls make exactly two
// requests, so a timed-out lookup is not retried.
TEST_F(PrivilegeLookupTest, AnAccountServiceThatNeverAnswersGivesNoAccessOnceTheTimeLimitPasses) {
  data_server::env::SetPrivilegeTimeout(std::chrono::milliseconds(300));
  service_.Set(userText_, projectText_, {200, "", /*never=*/true});
  testdb::CaptureStdout out;
  EXPECT_EQ(GetAccessRight(user_, project_), "");
  EXPECT_FALSE(HasPrivilege(user_, project_));
  std::string text = out.Text();
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  EXPECT_EQ(service_.Requests().size(), 2u);
}

// The endpoint of a service already destroyed has nothing listening. Its failure prints something,
// but nothing with the "httpclient" prefix, which the malformed URL below does print first.
TEST_F(PrivilegeLookupTest, AnUnreachableOrMalformedEndpointGivesNoAccess) {
  std::string unreachable;
  {
    AccountService gone;
    unreachable = gone.Endpoint();
  }
  data_server::env::SetPrivilegeEndpoint(unreachable);
  {
    testdb::CaptureStdout out;
    EXPECT_FALSE(HasPrivilege(user_, project_));
    std::string text = out.Text();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("httpclient"), std::string::npos) << text;
  }
  // A space in the host and a port past 65535 fail while the request is built, before anything is
  // sent.
  data_server::env::SetPrivilegeEndpoint("http://exa mple.test:99999999/${user_uuid}");
  {
    testdb::CaptureStdout out;
    EXPECT_EQ(GetAccessRight(user_, project_), "");
    EXPECT_EQ(out.Text().rfind("httpclient: could not create request: ", 0), 0u) << out.Text();
  }
  // An ftp URL on the live service's port gives no access. The empty request list also shows that
  // none of the three endpoints reached this service.
  data_server::env::SetPrivilegeEndpoint("ftp://127.0.0.1:" + std::to_string(service_.Port()) + "/${user_uuid}");
  EXPECT_FALSE(HasPrivilege(user_, project_));
  EXPECT_TRUE(service_.Requests().empty());
}

// Lookups one after the other go over one connection that stays open between them.
TEST_F(PrivilegeLookupTest, LookupsKeepTheirConnectionToTheAccountService) {
  // With keep-alive on, three lookups in a row must reuse one connection, so Connections stays at
  // 1.
  service_.KeepAlive(true);
  service_.Grant(userText_, projectText_, "write");
  EXPECT_EQ(GetAccessRight(user_, project_), "write");
  EXPECT_TRUE(HasPrivilege(user_, project_));
  EXPECT_EQ(GetAccessRight(user_, project_), "write");
  EXPECT_EQ(service_.Requests().size(), 3u);
  EXPECT_EQ(service_.Connections(), 1);
}

// Questions asked without waiting are all at the account service at once, none of them holding
// the thread that asked; each answer comes back to its asker, in the order asked, once.
TEST_F(PrivilegeLookupTest, ManyQuestionsWaitAtOnceAndEachAnswerReachesItsAsker) {
  // Setting the total and the per-user bounds both to 40 lets all 40 questions be in flight
  // together.
  constexpr int kProjects = 40;
  // Bounds that let every one of them go at once.
  data_server::env::SetPrivilegeBounds(kProjects, kProjects);
  // Index 3 is "", so a project with i % 4 == 3, which gets no grant, must come back with an empty
  // right.
  const char* const rights[] = {"owner", "write", "read", ""};
  std::vector<boost::uuids::uuid> projects;
  for (int i = 0; i < kProjects; ++i) {
    projects.push_back(gen_());
    // The last of every four is refused.
    if (i % 4 != 3) service_.Grant(userText_, boost::uuids::to_string(projects.back()), rights[i % 4]);
  }
  // Hold keeps every request unanswered until Release, so the count of waiting requests shows how
  // many went out at once.
  service_.Hold();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<data_server::env::AccessAnswer>> got;
  // The callback is expected to run once with every answer in one vector, in the order of
  // `projects`.
  data_server::env::AskAccessAll(user_, projects, [&](std::vector<data_server::env::AccessAnswer> answers) {
    std::lock_guard lock(mu);
    got.push_back(std::move(answers));
    cv.notify_all();
  });
  // Every question is at the stand-in before any is answered.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Poll for up to 30 s until all 40 requests are at the account service.
  while (service_.Waiting() < kProjects && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(service_.Waiting(), kProjects);
  {
    std::lock_guard lock(mu);
    // No answer may arrive while the service holds them back.
    EXPECT_TRUE(got.empty());
  }
  service_.Release();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !got.empty(); }));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), projects.size());
  // Output is captured only around RightOf, so the refusal lines must be printed when the asker
  // reads an answer, not on the lookup thread.
  testdb::CaptureStdout out;
  for (int i = 0; i < kProjects; ++i) {
    EXPECT_EQ(got[0][i].project, boost::uuids::to_string(projects[i]));
    EXPECT_EQ(data_server::env::RightOf(got[0][i]), rights[i % 4]) << i;
  }
  // Judged by the asker: the refusals' lines are printed there.
  std::string refused;
  // i = 3, 7, …, 39 gives ten refused projects, hence ten lines.
  for (int i = 3; i < kProjects; i += 4) refused += "No access no privilege granted\n";
  EXPECT_EQ(out.Text(), refused);
}

// Answers gathered from the lookup thread.
class Answers {
 public:
  // Stores the answers under `slot` and wakes any Wait; a later call for the same slot overwrites.
  std::function<void(std::vector<data_server::env::AccessAnswer>)> Taker(int slot) {
    return [this, slot](std::vector<data_server::env::AccessAnswer> a) {
      std::lock_guard lock(mu_);
      got_[slot] = std::move(a);
      cv_.notify_all();
    };
  }
  // The answers of `slot`; empty when none came in 30 s.
  std::vector<data_server::env::AccessAnswer> Wait(int slot) {
    std::unique_lock lock(mu_);
    // The predicate guards against spurious wakeups; after 30 s without an answer this falls
    // through.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.count(slot) > 0; });
    return got_.count(slot) > 0 ? got_[slot] : std::vector<data_server::env::AccessAnswer>{};
  }
  bool Has(int slot) {
    std::lock_guard lock(mu_);
    return got_.count(slot) > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::vector<data_server::env::AccessAnswer>> got_;
};

// Polls `ok` every 5 ms and returns false once 30 s pass without it holding; the 30 s are counted
// from the first call.
template <class F>
bool WaitUntil(F&& ok) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); !ok();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts requests whose target ends in "/<user>", which works because the user is the last path
// segment.
std::size_t SeenOf(const AccountService& service, const std::string& user) {
  std::size_t n = 0;
  for (const auto& s : service.Requests()) n += s.target.ends_with("/" + user);
  return n;
}

// The questions on their way stay within both bounds; the rest wait their turn. Withdrawing an
// asker answers its questions at once, closes their connections, and hands their turns on.
TEST_F(PrivilegeLookupTest, QuestionsInFlightStayWithinTheBoundsAndAWithdrawnAskerLetsGo) {
  // Total bound 3 and per-user bound 2. No reply ever comes, so turns are freed only by
  // withdrawing.
  data_server::env::SetPrivilegeBounds(3, 2);
  service_.SetDefault({200, "", /*never=*/true});
  const boost::uuids::uuid other = gen_();
  const std::string otherText = boost::uuids::to_string(other);
  std::vector<boost::uuids::uuid> projects;
  for (int i = 0; i < 5; ++i) projects.push_back(gen_());
  auto first = data_server::env::NewAsker(), second = data_server::env::NewAsker();
  Answers answers;
  // The first user's five questions: the per-user bound lets only two out.
  data_server::env::AskAccessAll(user_, projects, answers.Taker(1), first);
  ASSERT_TRUE(WaitUntil([&] { return service_.Open() == 2; }));
  // The second user's five: the total bound of 3 leaves room for only one.
  data_server::env::AskAccessAll(other, projects, answers.Taker(2), second);
  ASSERT_TRUE(WaitUntil([&] { return service_.Open() == 3; }));
  // Time for more to go out if they could.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(service_.MostOpen(), 3);
  EXPECT_EQ(SeenOf(service_, userText_), 2u);
  EXPECT_EQ(SeenOf(service_, otherText), 1u);
  // Ten is every question of both askers, in flight or waiting.
  EXPECT_EQ(data_server::env::PendingLookups(), 10u);

  testdb::CaptureStdout out;
  // Withdrawing answers all five of the first asker's questions at once, each with an empty right
  // and a "withdrawn" failure. Its kind is empty, so it does not count as an account-service
  // failure.
  data_server::env::Withdraw(first);
  std::vector<data_server::env::AccessAnswer> got = answers.Wait(1);
  ASSERT_EQ(got.size(), projects.size());
  for (const auto& a : got) {
    EXPECT_EQ(data_server::env::RightOf(a), "");
    EXPECT_NE(a.failure.find("withdrawn"), std::string::npos) << a.failure;
    EXPECT_TRUE(a.kind.empty());  // no fault of the account service
  }
  // Its two connections closed; the other asker's next question took a freed turn.
  ASSERT_TRUE(WaitUntil([&] { return SeenOf(service_, otherText) == 2 && service_.Open() == 2; }));
  // The withdrawn user's three waiting questions were never sent.
  EXPECT_EQ(SeenOf(service_, userText_), 2u);
  EXPECT_EQ(service_.MostOpen(), 3);
  EXPECT_FALSE(answers.Has(2));
  // Withdrawing the last asker must leave no connection and no pending question.
  data_server::env::Withdraw(second);
  EXPECT_EQ(answers.Wait(2).size(), projects.size());
  EXPECT_TRUE(WaitUntil([&] { return service_.Open() == 0 && data_server::env::PendingLookups() == 0; }));
}

// A question that waits for its turn counts the wait in its time: past it, it gives no access
// without ever reaching the account service.
TEST_F(PrivilegeLookupTest, AQuestionWhoseTimeEndsWhileItWaitsForItsTurnGivesNoAccess) {
  // A single turn overall. The holder takes it with the fixture's 10 s limit and keeps it, because
  // no reply ever comes.
  data_server::env::SetPrivilegeBounds(1, 1);
  service_.SetDefault({200, "", /*never=*/true});
  auto holder = data_server::env::NewAsker();
  Answers answers;
  data_server::env::AskAccessAll(user_, {project_}, answers.Taker(1), holder);
  ASSERT_TRUE(WaitUntil([&] { return service_.Open() == 1; }));
  // Asked with a short time while the only turn is taken for the next 10 s.
  data_server::env::SetPrivilegeTimeout(std::chrono::milliseconds(200));
  const boost::uuids::uuid other = gen_();
  data_server::env::AskAccessAll(other, {project_}, answers.Taker(2));
  // The second question's 200 ms run out while it waits for the turn. It answers with kind "no
  // turn" and never reaches the service, so the request count stays at 1.
  std::vector<data_server::env::AccessAnswer> late = answers.Wait(2);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_FALSE(answers.Has(1));
  // The "no turn" line is printed when the answer is read through RightOf, which is why capturing
  // begins here.
  testdb::CaptureStdout out;
  EXPECT_EQ(data_server::env::RightOf(late[0]), "");
  EXPECT_EQ(late[0].kind, "no turn");
  EXPECT_NE(out.Text().find("no turn"), std::string::npos) << out.Text();
  EXPECT_EQ(service_.Requests().size(), 1u);
  // Withdrawing frees the turn and answers the holder's question.
  data_server::env::Withdraw(holder);
  EXPECT_EQ(answers.Wait(1).size(), 1u);
}

// Counts lines containing `what`; a file that cannot be opened counts 0.
std::size_t LinesWith(const std::string& path, std::string_view what) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
  return n;
}

// The reason users get no access reaches the service log, once a minute for each kind of
// failure, while standard output keeps a line for every one.
TEST_F(PrivilegeLookupTest, ALookupFailureIsWrittenToTheServiceLogOnceAMinutePerKind) {
  // The service log goes to a temporary directory, so each run starts from an empty file.
  testdb::TempDir dir("tolvane-lookup-log-");
  const std::string logfile = dir.Path() + "/service.log";
  ASSERT_TRUE(utils::OpenServiceLog(logfile).ok());
  std::string unreachable;
  {
    AccountService gone;
    unreachable = gone.Endpoint();
  }
  {
    testdb::CaptureStdout out;
    data_server::env::SetPrivilegeEndpoint(unreachable);
    // Five connection failures print five stdout lines. Three replies that are not JSON are a
    // second kind of failure. Within a minute, each kind may write only one service-log line.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(HasPrivilege(user_, project_));
    data_server::env::SetPrivilegeEndpoint(service_.Endpoint());
    service_.Set(userText_, projectText_, {200, "<html>busy</html>", false});
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(HasPrivilege(user_, project_));
    // A refusal is the account service's answer, no failure.
    service_.Set(userText_, projectText_, {200, R"({"status":false,"message":"no"})", false});
    EXPECT_FALSE(HasPrivilege(user_, project_));
    std::string text = out.Text();
    std::size_t printed = 0;
    for (std::size_t at = text.find("Failed to connect"); at != std::string::npos;
         at = text.find("Failed to connect", at + 1)) {
      ++printed;
    }
    EXPECT_EQ(printed, 5u) << text;
  }
  // The log is closed before it is read back, so every line is written by the time LinesWith
  // counts them.
  utils::CloseServiceLog();
  EXPECT_EQ(LinesWith(logfile, "Failed to connect"), 1u);
  EXPECT_EQ(LinesWith(logfile, "not JSON"), 1u);
  // The two logged lines, one per kind, each contain this phrase; the refusal adds none.
  EXPECT_EQ(LinesWith(logfile, "privilege lookup failed"), 2u);
}

// Every occurrence of the exact, case-sensitive ${user_uuid} and ${project_uuid} is replaced;
// other spellings and the rest of the URL stay as they are.
TEST(PrivilegeURLTest, PlaceholdersAreReplacedEveryTimeAndNothingElse) {
  boost::uuids::uuid user = boost::uuids::random_generator()();
  boost::uuids::uuid project = boost::uuids::random_generator()();
  std::string u = boost::uuids::to_string(user), p = boost::uuids::to_string(project);
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/x", "http://h/x"},
      {"http://h/${project_uuid}/${user_uuid}", "http://h/" + p + "/" + u},
      {"http://h/${user_uuid}?a=${user_uuid}&p=${project_uuid}", "http://h/" + u + "?a=" + u + "&p=" + p},
      {"http://h/${USER_UUID}/$user_uuid/{user_uuid}", "http://h/${USER_UUID}/$user_uuid/{user_uuid}"},
  };
  for (const auto& [tmpl, url] : cases) EXPECT_EQ(data_server::env::PrivilegeURL(tmpl, user, project), url) << tmpl;
}

// The unknown key "x" is decoded without error and left out when encoding. Encoding always writes
// user, project, privilege, revoke and all, in that order.
TEST(PrivilegeRecordTest, DecodingIsLenientAndEncodingKeepsTheFieldOrder) {
  using data_server::env::DecodePrivilege;
  auto p = DecodePrivilege(R"({"user":"u","project":"p","privilege":"write","revoke":true,"all":true,"x":1})");
  EXPECT_EQ(p.User, "u");
  EXPECT_EQ(p.Project, "p");
  EXPECT_EQ(p.Privilege, "write");
  EXPECT_TRUE(p.Revoke);
  EXPECT_TRUE(p.All);
  EXPECT_EQ(data_server::env::EncodePrivilege(p),
            R"({"user":"u","project":"p","privilege":"write","revoke":true,"all":true})");

  // Keys of another type are ignored; the rest is kept.
  p = DecodePrivilege(R"({"user":7,"project":"p","revoke":"yes","all":true})");
  EXPECT_EQ(p.User, "");
  EXPECT_EQ(p.Project, "p");
  EXPECT_FALSE(p.Revoke);
  EXPECT_TRUE(p.All);

  // Input that is empty, not JSON, truncated, or not an object decodes to the all-default record.
  for (const char* empty : {"", "not json", "[1,2]", "\"text\"", "{\"user\":", "null"}) {
    p = DecodePrivilege(empty);
    EXPECT_EQ(data_server::env::EncodePrivilege(p),
              R"({"user":"","project":"","privilege":"","revoke":false,"all":false})")
        << empty;
  }
}

}  // namespace
