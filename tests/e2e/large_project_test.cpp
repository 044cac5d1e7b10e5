// A large project through the conversion routes of the real binary: the service's memory stays
// within a small multiple of the project's JSON while it works, and goes back to about where it
// started once it is idle again.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "fixture.hpp"
#include "import_body.hpp"
#include "json/writer.hpp"
#include "models/types/records.hpp"
#include "net/client/client.hpp"
#include "support/proc_status.hpp"
#include "support/result.hpp"

namespace e2e {
namespace {

namespace types = models::types;

using testdb::StatusKB;

// Forgets the peak so far, so that the next one is a single request's.
bool ResetPeak(pid_t pid) {
  // Writing 5 to clear_refs makes the kernel reset the process's peak resident size (VmHWM) to its
  // current one; the stream's state after the flush tells whether the write was taken.
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

json::Time At(std::int64_t i) {
  json::Time t;
  t.unix_seconds = 1700000000 + i;
  t.offset_seconds = 0;
  return t;
}

// {"name": path, "project_json": {...}} of about `bytes`: brenks and sources, then highlights
// and memos with a paragraph of text each.
std::string ImportBody(const std::string& path, std::size_t bytes) {
  std::string out;
  // The loops below stop only once the text has passed `bytes`, so the last record overshoots a
  // little; the extra MiB keeps the buffer from growing mid-write.
  out.reserve(bytes + (1 << 20));
  json::Writer w(out);
  BeginImport(w, path);
  w.Key("brenks");
  w.BeginArray();
  for (std::int64_t i = 1; i <= 100; ++i) {
    types::Brenk{i, "ann", "#ff0000", std::nullopt, -1, "Code", 0, 0, At(i), std::nullopt}.WriteJSON(w);
  }
  w.EndArray();
  w.Key("sources");
  w.BeginArray();
  for (std::int64_t i = 1; i <= 100; ++i) types::Source{i, "ann", "doc", "Interview", At(i)}.WriteJSON(w);
  w.EndArray();
  w.Key("highlights");
  w.BeginArray();
  // Highlights fill the first half of the body; i % 100 + 1 ranges over 1..100, the ids given to
  // the brenks and sources above.
  for (std::int64_t i = 1; out.size() < bytes / 2; ++i) {
    types::Highlight{i, "author-" + std::to_string(i % 9), 1, i % 100 + 1, i % 100 + 1, i, 5, At(i), ""}.WriteJSON(w);
  }
  w.EndArray();
  w.Key("memos");
  w.BeginArray();
  const std::string paragraph(400, 'm');
  // Memos fill the rest: for 48 MiB that is about 24 MiB of records a little over 400 bytes each,
  // so fewer than about 63,000 memos.
  for (std::int64_t i = 1; out.size() < bytes; ++i) {
    types::Memo{i, "ann", paragraph + std::to_string(i), 1, i % 100 + 1, i, 5, At(i)}.WriteJSON(w);
  }
  w.EndArray();
  EndImport(w);
  return out;
}

class LargeProjectTest : public SeededService<LargeProjectTest> {};

TEST_F(LargeProjectTest, ImportAndExportStayWithinTwiceTheJSONAndGiveTheMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own bookkeeping and quarantine decide memory figures there";
#endif
  const pid_t pid = service_->Pid();
  const std::string path = dir_->File("large.tvn");
  std::string body = ImportBody(path, 48u << 20);
  // Truncated to whole KiB; a 48 MiB body gives a little over 49,152.
  const long json_kb = static_cast<long>(body.size() / 1024);
  // Lets the service settle after the fixture's own work, so the baseline is an idle one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long start_kb = StatusKB(pid, "VmRSS:");
  ASSERT_GT(start_kb, 0);
  // Without this reset, VmHWM would still hold the peak of any earlier test in the same service.
  ASSERT_TRUE(ResetPeak(pid));

  {
    net::ClientOptions o;
    o.timeout = std::chrono::minutes(5);
    net::HttpClient http("127.0.0.1", service_->Port(), o);
    net::HttpReply reply;
    ASSERT_OK(http.Do("POST", "/v1/projects/json", {}, body, reply));
    EXPECT_EQ(reply.body, R"({"message":"Project json persisted successfully.","status":true})" "\n");
  }
  body = std::string();
  const long import_peak_kb = StatusKB(pid, "VmHWM:");
  const long after_import_kb = StatusKB(pid, "VmRSS:");
  // For a body of about 49,200 KiB, the import may raise the peak by less than about 98,400 KiB
  // above the start.
  EXPECT_LT(import_peak_kb - start_kb, 2 * json_kb) << "import peak " << import_peak_kb << " kB, start " << start_kb;
  // A fixed bound, unlike the peak's: whatever size the project has, idle memory returns to within
  // 100 MiB of the start.
  EXPECT_LT(after_import_kb - start_kb, 100 * 1024) << "idle after the import " << after_import_kb << " kB";

  ASSERT_TRUE(ResetPeak(pid));
  std::size_t exported = 0;
  {
    net::ClientOptions o;
    o.timeout = std::chrono::minutes(5);
    net::HttpClient http("127.0.0.1", service_->Port(), o);
    net::HttpReply reply;
    ASSERT_OK(http.Get("/v1/projects/json?name=" + path, reply));
    EXPECT_EQ(reply.status, 200);
    // The export starts with the highlights array, though the import body began with brenks.
    EXPECT_EQ(reply.body.rfind(R"({"highlights":[{"id":1,)", 0), 0u);
    EXPECT_EQ(reply.body.back(), '\n');
    exported = reply.body.size();
  }
  const long export_peak_kb = StatusKB(pid, "VmHWM:");
  const long after_export_kb = StatusKB(pid, "VmRSS:");
  // Checks the export holds a real share of the project, so that the peak bound below, which
  // scales with the export's size, is not trivially small.
  EXPECT_GT(exported, static_cast<std::size_t>(json_kb) * 1024 / 2);
  EXPECT_LT(export_peak_kb - start_kb, 2 * static_cast<long>(exported / 1024)) << "export peak " << export_peak_kb;
  EXPECT_LT(after_export_kb - start_kb, 100 * 1024) << "idle after the export " << after_export_kb << " kB";
}

}  // namespace
}  // namespace e2e
