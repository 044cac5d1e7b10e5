// Project files reached over the local routes by several clients at once, and names that must
// not reach the file system.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "fixture.hpp"
#include "net/client/client.hpp"
#include "support/result.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;

class ProjectFileTest : public SeededService<ProjectFileTest> {
 protected:
  net::HttpReply Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    net::HttpClient http("127.0.0.1", service_->Port());
    net::HttpReply reply;
    EXPECT_OK(http.Do(method, target, {}, body, reply));
    return reply;
  }
  static std::string Message(bool status, const std::string& message) {
    return bj::serialize(bj::object{{"message", message}, {"status", status}}) + "\n";
  }
};

// A name is handed to the file system up to its first NUL byte: such a name would open one file
// while the reply speaks of another.
TEST_F(ProjectFileTest, NamesWithNulAreRefusedAsFailedOpens) {
  const std::string before = dir_->File("before");
  for (const char* route : {"/v1/projects/json", "/v1/projects/report"}) {
    SCOPED_TRACE(route);
    for (const std::string& encoded : {before + "%00after.tvn", std::string("%00"), before + "%00"}) {
      net::HttpReply r = Do("GET", std::string(route) + "?name=" + encoded);
      EXPECT_EQ(r.body, Message(false, "Unable to open database"));
    }
  }
  std::string body = bj::serialize(
      bj::object{{"name", before + std::string("\0after.tvn", 10)}, {"project_json", bj::object{}}});
  EXPECT_EQ(Do("POST", "/v1/projects/json", body).body, Message(false, "Unable to open database"));
  EXPECT_FALSE(std::filesystem::exists(before));

  LiveClient live(service_->Port());
  bj::value reply = live.Ask(R"(mutation { dbOpen(name: ")" + before + R"(\u0000x", uuid: "") { name status } })");
  ASSERT_TRUE(reply.is_object());
  EXPECT_TRUE(reply.as_object().contains("errors")) << bj::serialize(reply);
  EXPECT_FALSE(std::filesystem::exists(before));
}

// An import into a file that many live clients open at the same moment waits for them and
// stores the project; every open succeeds too.
TEST_F(ProjectFileTest, ImportBesideManyOpensOfTheSameFileSucceeds) {
  net::HttpReply exported = Do("GET", "/v1/projects/json?name=" + dir_->File("seeded.tvn"));
  ASSERT_EQ(exported.status, 200);
  const bj::value snapshot = bj::parse(exported.body);

  constexpr int kClients = 50;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir_->File("busy" + std::to_string(round) + ".tvn");
    std::vector<std::unique_ptr<LiveClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<LiveClient>(service_->Port()));

    std::atomic<int> ready{0};
    std::vector<std::string> opened(kClients);
    std::string imported;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kClients + 1) std::this_thread::yield();
        bj::value r = clients[i]->Ask(R"(mutation { dbOpen(name: ")" + path + R"(", uuid: "") { status } })");
        opened[i] = bj::serialize(r);
      });
    }
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kClients + 1) std::this_thread::yield();
      imported = Do("POST", "/v1/projects/json", bj::serialize(bj::object{{"name", path}, {"project_json", snapshot}})).body;
    });
    for (auto& t : threads) t.join();

    EXPECT_EQ(imported, Message(true, "Project json persisted successfully."));
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(opened[i], R"({"data":{"dbOpen":{"status":"open"}}})") << i;
    clients.clear();
    EXPECT_EQ(Do("GET", "/v1/projects/json?name=" + path).body, exported.body);
  }
}

}  // namespace
}  // namespace e2e
