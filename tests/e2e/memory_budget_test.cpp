// Large work against a small memory budget of the process (TOLVANE_MEMORY_BUDGET): an import or a
// GraphQL result that does not fit is refused with an error, and the service, the connection and
// the requests that fit go on.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "client.hpp"
#include "import_body.hpp"
#include "json/writer.hpp"
#include "net/client/client.hpp"
#include "service.hpp"
#include "support/result.hpp"

namespace e2e {
namespace {

constexpr std::size_t kMiB = 1u << 20;

// {"name": path, "project_json": {"memos": [...]}} of about `bytes`, memos of 1,000 letters.
std::string MemoImport(const std::string& path, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  json::Writer w(out);
  BeginImport(w, path);
  w.Key("memos");
  w.BeginArray();
  const std::string text(1000, 'm');
  for (std::int64_t i = 1; out.size() < bytes; ++i) {
    w.BeginObject();
    w.Key("id");
    w.Int(i);
    w.Key("content");
    w.String(text);
    w.EndObject();
  }
  w.EndArray();
  EndImport(w);
  return out;
}

class MemoryBudgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    service_ = Service::Local(dir_->Path(), {{"TOLVANE_MEMORY_BUDGET", std::to_string(48 * kMiB)},
                                             {"TOLVANE_MEMORY_WAIT", "2"}})
                   .release();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete dir_;
  }

  static boost::json::value Import(const std::string& body) {
    net::ClientOptions o;
    o.timeout = std::chrono::minutes(2);
    net::HttpClient http("127.0.0.1", service_->Port(), o);
    net::HttpReply reply;
    EXPECT_OK(http.Do("POST", "/v1/projects/json", {}, body, reply));
    EXPECT_EQ(reply.status, 200);
    return boost::json::parse(reply.body);
  }

  static bool Alive() { return !service_->WaitStatus(std::chrono::milliseconds(50)).has_value(); }

  static inline TempDir* dir_ = nullptr;
  static inline Service* service_ = nullptr;
};

TEST_F(MemoryBudgetTest, AnImportPastTheBudgetIsRefusedAndTheServiceGoesOn) {
  // 30 MiB of JSON and its records: more than the 48 MiB the service may give to large work.
  const std::string path = dir_->File("too-large.tvn");
  boost::json::value refused = Import(MemoImport(path, 30 * kMiB));
  EXPECT_EQ(refused.at("status"), false);
  EXPECT_NE(std::string(refused.at("message").as_string()).find("budget"), std::string::npos)
      << boost::json::serialize(refused);
  ASSERT_TRUE(Alive());

  // One that fits is served as always.
  const std::string fits = dir_->File("fits.tvn");
  boost::json::value stored = Import(MemoImport(fits, 2 * kMiB));
  EXPECT_EQ(stored, boost::json::parse(R"({"message":"Project json persisted successfully.","status":true})"));
}

TEST_F(MemoryBudgetTest, AResultPastTheBudgetFailsWithAnErrorAndTheConnectionGoesOn) {
  const std::string path = dir_->File("memos.tvn");
  // 14 MiB of memos: the import fits, and so does one list of them.
  ASSERT_EQ(Import(MemoImport(path, 14 * kMiB)).at("status"), true);
  LiveClient live(service_->Port());
  boost::json::value opened = live.Data("mutation { dbOpen(name: \"" + path + "\", uuid: \"\") { status } }");
  ASSERT_TRUE(opened.is_object());

  // Four times the list in one result: more than the budget.
  boost::json::value r = live.Ask("{ a: memoQueryList { content } b: memoQueryList { content } "
                                  "c: memoQueryList { content } d: memoQueryList { content } }");
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r.at("data").is_null());
  ASSERT_EQ(r.at("errors").as_array().size(), 1u) << boost::json::serialize(r).substr(0, 300);
  EXPECT_EQ(r.at("errors").at(0).at("message"), "Not enough memory to complete the request.");
  ASSERT_TRUE(Alive());

  // The same connection goes on, and the list alone is still served.
  boost::json::value one = live.Data("{ memoQueryList { id } }");
  ASSERT_TRUE(one.is_object());
  EXPECT_GT(one.at("memoQueryList").as_array().size(), 10000u);
}

}  // namespace
}  // namespace e2e
