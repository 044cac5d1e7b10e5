// Project files crafted to hurt the local service, and files that are no project at all: the
// service refuses them or fails their reads with an error, keeps its memory bounded, stops the
// work of a client that left, and leaves the files as they were.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "fixture.hpp"
#include "models/db_wrapper.hpp"
#include "net/client/client.hpp"
#include "net/raw_client.hpp"
#include "storage/connection.hpp"
#include "support/craft.hpp"
#include "support/proc_status.hpp"
#include "support/result.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Resident memory the service may reach while it meets these files: a computed value of 200 MB
// took it to 1.7 GB, and one of 500 MB ended it.
constexpr long kMemoryBoundKB = 1024 * 1024;

using testdb::CraftProject;
using testdb::FileBytes;

class CraftedFileTest : public SeededService<CraftedFileTest> {
 protected:
  net::HttpReply Get(const std::string& target) {
    net::HttpClient http("127.0.0.1", service_->Port());
    net::HttpReply reply;
    EXPECT_OK(http.Do("GET", target, {}, {}, reply));
    return reply;
  }
  static std::string Refused(const std::string& message) {
    return bj::serialize(bj::object{{"message", message}, {"status", false}}) + "\n";
  }
  // The service still serves: a live client opens the seeded project and reads it.
  void ExpectServing() {
    LiveClient live(service_->Port());
    bj::value opened = live.Ask(R"(mutation { dbOpen(name: ")" + dir_->File("seeded.tvn") + R"(", uuid: "") { status } })");
    EXPECT_EQ(bj::serialize(opened), R"({"data":{"dbOpen":{"status":"open"}}})");
  }
};

// tbl_chat as a view whose one row holds 200 MB computed while the file is read, or as a view
// that never ends: dbOpen and both conversions refuse the file before reading a row of it.
TEST_F(CraftedFileTest, ARecordTableThatIsAViewIsRefusedEverywhereAndTheFileLeftAsItWas) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> views = {
      {"huge.tvn", testdb::crafted_chat::kHugeView},
      {"endless.tvn", testdb::crafted_chat::kEndlessView},
  };
  for (const auto& [name, view] : views) {
    SCOPED_TRACE(name);
    const std::string path = dir_->File(name);
    CraftProject(path, view);
    const std::string before = FileBytes(path);

    LiveClient live(service_->Port());
    bj::value opened = live.Ask(R"(mutation { dbOpen(name: ")" + path + R"(", uuid: "") { status } })");
    ASSERT_TRUE(opened.is_object());
    EXPECT_EQ(bj::serialize(opened.at("data")), R"({"dbOpen":null})") << bj::serialize(opened);
    ASSERT_TRUE(opened.as_object().contains("errors")) << bj::serialize(opened);
    EXPECT_EQ(bj::serialize(opened.at("errors").at(0).at("message")),
              R"("the project file's tbl_chat is a view, not a table: the file is not opened")");
    // Nothing is open, so nothing of the file is read.
    bj::value chat = live.Ask("{ chatMessageQueryList { id message } }");
    EXPECT_TRUE(chat.is_object());

    for (const char* route : {"/v1/projects/json", "/v1/projects/report"}) {
      EXPECT_EQ(Get(std::string(route) + "?name=" + path).body, Refused("Unable to open database")) << route;
    }
    EXPECT_EQ(FileBytes(path), before);
  }
  const long hwm = testdb::StatusKB(service_->Pid(), "VmHWM:");
  EXPECT_GT(hwm, 0);
  EXPECT_LT(hwm, kMemoryBoundKB);
  ExpectServing();
}

// A real table whose message column the file computes (200 MB in one row, 60 MB in each of ten
// rows, or one costly call per row that runs within a single step of the engine): dbOpen and both
// conversions refuse the file before anything is computed, the file is left as it was, and the
// process stays small.
TEST_F(CraftedFileTest, AComputedColumnIsRefusedBeforeItIsComputedAndMemoryStaysBounded) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"generated.tvn", testdb::crafted_chat::kHugeColumn},
      {"computed-messages.tvn", testdb::crafted_chat::ComputedMessages(10)},
      {"costly.tvn", testdb::crafted_chat::kCostlyColumn},
  };
  for (const auto& [name, statements] : files) {
    SCOPED_TRACE(name);
    const std::string path = dir_->File(name);
    CraftProject(path, statements);
    const std::string before = FileBytes(path);
    LiveClient live(service_->Port());
    bj::value opened = live.Ask(R"(mutation { dbOpen(name: ")" + path + R"(", uuid: "") { status } })");
    ASSERT_TRUE(opened.is_object());
    EXPECT_EQ(bj::serialize(opened.at("data")), R"({"dbOpen":null})") << bj::serialize(opened);
    ASSERT_TRUE(opened.as_object().contains("errors")) << bj::serialize(opened);
    EXPECT_EQ(bj::serialize(opened.at("errors").at(0).at("message")),
              R"("the project file's tbl_chat has a computed column, not stored data: the file is not opened")");
    // Nothing is open: the read computes nothing.
    EXPECT_TRUE(live.Ask("{ chatMessageQueryList { id message } }").is_object());
    for (const char* route : {"/v1/projects/json", "/v1/projects/report"}) {
      EXPECT_EQ(Get(std::string(route) + "?name=" + path).body, Refused("Unable to open database")) << route;
    }
    EXPECT_EQ(FileBytes(path), before);
  }
  const long hwm = testdb::StatusKB(service_->Pid(), "VmHWM:");
  EXPECT_GT(hwm, 0);
  EXPECT_LT(hwm, kMemoryBoundKB);
  ExpectServing();
}

// An export whose client hung up stops: its read of the file ends, so that another program
// can write the file again. A read holds the file's shared lock while its statement runs, and a
// commit waits for every such lock to go; the file's reads would run for many minutes.
TEST_F(CraftedFileTest, AConversionWhoseClientLeftStops) {
  const std::string path = dir_->File("slow.tvn");
  CraftProject(path, testdb::crafted_chat::kLargeStoredRows);
  for (const char* route : {"/v1/projects/json", "/v1/projects/report"}) {
    SCOPED_TRACE(route);
    {
      nettest::RawClient client(service_->Port());
      ASSERT_TRUE(client.Connected());
      client.Send("GET " + std::string(route) + "?name=" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      // The export reads the file: the service holds its lock.
      bool reading = false;
      for (auto until = std::chrono::steady_clock::now() + 60s; !reading && std::chrono::steady_clock::now() < until;) {
        reading = testdb::HoldsFileLock(service_->Pid(), path);
        if (!reading) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(reading) << "the export never read the file";
      // The client hangs up the usual way (a close, not a reset).
    }
    // Waiting long is no bound on the service: only a read that never ends keeps the file.
    EXPECT_EQ(testdb::WriteWhenFree(path, 60s), SQLITE_OK) << "the export went on reading after the client left";
    // And the export has ended: the file is closed.
    const std::string file = std::filesystem::canonical(path).string();
    for (auto until = std::chrono::steady_clock::now() + 60s;
         testdb::OpenFilesAt(service_->Pid(), file) != 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(testdb::OpenFilesAt(service_->Pid(), file), 0) << "the export still holds the file";
  }
  ExpectServing();
}

// The conversions read: a missing file is not made, and a database of another program (or an
// empty file) does not get the project's tables.
TEST_F(CraftedFileTest, AConversionOfAFileThatIsNoProjectNeitherCreatesNorChangesIt) {
  for (const std::string& path : testdb::FilesThatAreNoProject(dir_->Path())) {
    SCOPED_TRACE(path);
    const bool existed = std::filesystem::exists(path);
    const std::string before = existed ? FileBytes(path) : "";
    for (const char* route : {"/v1/projects/json", "/v1/projects/report"}) {
      EXPECT_EQ(Get(std::string(route) + "?name=" + path).body, Refused("Unable to open database")) << route;
    }
    EXPECT_EQ(std::filesystem::exists(path), existed);
    if (existed) {
      EXPECT_EQ(FileBytes(path), before);
    }
  }
}

}  // namespace
}  // namespace e2e
