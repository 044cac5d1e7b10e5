// A project file that another program cuts short while a client has it open: the service answers
// that client with errors and goes on serving everyone, where the reads through the file's
// memory map used to end the process (SIGBUS).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "client.hpp"
#include "fixture.hpp"
#include "net/client/client.hpp"
#include "support/result.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;

class TruncatedFileTest : public SeededService<TruncatedFileTest> {};

std::string Batch(int items) {
  std::string list;
  for (int i = 0; i < items; ++i) {
    list += (i ? ", " : "") + std::string("{id: 0, author: \"ann\", questionId: 1, brenkId: 10, sourceId: 1, start: ") +
            std::to_string(i * 3) + ", length: 20}";
  }
  return "mutation { highlightBatchCreateOrUpdate(highlights: [" + list + "]) { sourceIds } }";
}

TEST_F(TruncatedFileTest, ReadsOfAFileCutShortGiveErrorsAndTheServiceGoesOn) {
  const std::string window =
      "{ highlightQueryListWithOffset(questionId: 1, sourceId: 1, sourceOffset: 0, sourceLength: 100000) { id } "
      "memoQueryList { id } }";
  for (long keep : {0L, 8192L}) {
    SCOPED_TRACE("cut to " + std::to_string(keep) + " bytes");
    const std::string path = dir_->File("cut-" + std::to_string(keep) + ".tvn");
    std::filesystem::copy_file(dir_->File("seeded.tvn"), path);
    LiveClient live(service_->Port());
    bj::value opened = live.Ask(R"(mutation { dbOpen(name: ")" + path + R"(", uuid: "") { status } })");
    ASSERT_EQ(bj::serialize(opened), R"({"data":{"dbOpen":{"status":"open"}}})");
    // A source and a brenk, so that the view shows the highlights; then a file of many pages.
    live.Ask(R"(mutation { sourceCreateOrUpdate(id: 1, author: "ann", icon: "doc", title: "one") { id } })");
    live.Ask(R"(mutation { brenkCreateOrUpdate(id: 10, author: "ann", color: "#123456", parentBrenkId: -1, x: 0, y: 0, title: "t", description: "d") { id } })");
    live.Ask(Batch(3000));
    bj::value before = live.Ask(window);
    ASSERT_TRUE(before.is_object());
    ASSERT_EQ(before.at("data").at("highlightQueryListWithOffset").as_array().size(), 3000u) << bj::serialize(before);

    ASSERT_EQ(truncate(path.c_str(), keep), 0);
    bj::value after = live.Ask(window);
    ASSERT_TRUE(after.is_object()) << "the service answers";
    if (keep == 0) {
      // The file is empty: nothing of its former content comes back. (Cut to a few pages, the
      // pages still in the handle's cache may answer, the others fail.)
      const bj::value* rows = after.at("data").as_object().if_contains("highlightQueryListWithOffset");
      ASSERT_NE(rows, nullptr);
      EXPECT_TRUE(rows->is_null() || rows->as_array().empty()) << bj::serialize(after);
    }
    // A write is answered too.
    EXPECT_TRUE(live.Ask(Batch(3)).is_object());

    // Another client on another project is served as before.
    LiveClient other(service_->Port());
    bj::value seeded = other.Ask(R"(mutation { dbOpen(name: ")" + dir_->File("seeded.tvn") + R"(", uuid: "") { status } })");
    EXPECT_EQ(bj::serialize(seeded), R"({"data":{"dbOpen":{"status":"open"}}})");
    EXPECT_EQ(bj::serialize(other.Ask("{ groupQueryList { id } }")),
              R"({"data":{"groupQueryList":[{"id":2},{"id":5},{"id":7}]}})");
  }
}

}  // namespace
}  // namespace e2e
