// The streamed forms of the snapshot: the export written row by row must be the text of the
// loaded document, and the import request read in one pass must judge its snapshot as the
// snapshot reader does.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "models/snapshot.hpp"
#include "storage/cancel.hpp"
#include "project_db.hpp"
#include "sample_project.hpp"

namespace snapshot_test {
namespace {

using models::TolvaneProject;
using models::TolvaneProjectWithReportData;

std::string ReadAll(std::FILE* f) {
  std::string out;
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

template <class Document>
std::string Exported(storage::Executor& db) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::tmpfile(), &std::fclose);
  EXPECT_TRUE(f);
  if (!f) return {};
  auto err = Document::Export(db, f.get());
  EXPECT_TRUE(err.ok()) << err.error().Message();
  return ReadAll(f.get());
}

template <class Document>
std::string Loaded(storage::Executor& db) {
  Document doc;
  (void)doc.Load(db);
  return doc.ToJSON();
}

class StreamTest : public EngineTest {};

TEST_P(StreamTest, ExportWritesTheLoadedDocument) {
  ProjectDB empty = Make("empty");
  EXPECT_EQ(Exported<TolvaneProject>(empty.Conn()), Loaded<TolvaneProject>(empty.Conn()));
  EXPECT_EQ(Exported<TolvaneProjectWithReportData>(empty.Conn()),
            Loaded<TolvaneProjectWithReportData>(empty.Conn()));

  ProjectDB db = Make("full");
  TolvaneProject p = FullProject();
  // A list larger than one buffer of the writer.
  for (std::int64_t i = 100; i < 20100; ++i) {
    p.ChatMessages->push_back({i, "ann", std::string(100, 'x') + "<&>" + std::to_string(i), T("2024-01-01T00:00:00Z")});
  }
  ASSERT_TRUE(p.Persist(db.Conn()).ok());
  db.Reopen();
  const std::string text = Exported<TolvaneProject>(db.Conn());
  EXPECT_GT(text.size(), 2u << 20);
  EXPECT_EQ(text, Loaded<TolvaneProject>(db.Conn()));
  EXPECT_EQ(Exported<TolvaneProjectWithReportData>(db.Conn()), Loaded<TolvaneProjectWithReportData>(db.Conn()));

  // A list that cannot be read is null, and only that one.
  ASSERT_TRUE(db.Conn().Exec("DROP TABLE tbl_memo").ok());
  const std::string broken = Exported<TolvaneProject>(db.Conn());
  EXPECT_EQ(broken, Loaded<TolvaneProject>(db.Conn()));
  auto doc = boost::json::parse(broken).as_object();
  EXPECT_TRUE(doc.at("memos").is_null());
  EXPECT_EQ(doc.at("chat_messages").as_array().size(), FullProject().ChatMessages->size() + 20000);
}

// A request given up midway (its client left) fails its export whole, instead of writing the
// list it was reading as null, which an import reads as empty; and its import stores nothing.
TEST_P(StreamTest, AGivenUpRequestFailsItsExportWholeAndStoresNothing) {
  ProjectDB db = Make("given-up");
  TolvaneProject p = FullProject();
  // Long enough a read for the engine to look at the request while it runs.
  for (std::int64_t i = 100; i < 20100; ++i) {
    p.ChatMessages->push_back({i, "ann", std::string(100, 'x') + std::to_string(i), T("2024-01-01T00:00:00Z")});
  }
  ASSERT_TRUE(p.Persist(db.Conn()).ok());
  db.Reopen();
  ProjectDB target = Make("given-up-target");
  const auto before = Counts(target.Conn());
  {
    std::atomic<bool> gone{true};
    storage::CancelScope stop(&gone);
    for (bool report : {false, true}) {
      SCOPED_TRACE(report ? "report" : "project");
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::tmpfile(), &std::fclose);
      ASSERT_TRUE(f);
      auto err = report ? TolvaneProjectWithReportData::Export(db.Conn(), f.get()) : TolvaneProject::Export(db.Conn(), f.get());
      ASSERT_FALSE(err.ok()) << ReadAll(f.get()).substr(0, 300);
      EXPECT_TRUE(models::StoppedByService(err.error())) << err.error().Message();
      TolvaneProjectWithReportData doc;
      auto loaded = report ? doc.Load(db.Conn()) : doc.Project.Load(db.Conn());
      ASSERT_FALSE(loaded.ok());
      EXPECT_TRUE(models::StoppedByService(loaded.error())) << loaded.error().Message();
    }
    EXPECT_FALSE(p.Persist(target.Conn(), /*stoppable=*/true).ok());
  }
  target.Reopen();
  EXPECT_EQ(Counts(target.Conn()), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, StreamTest, ::testing::ValuesIn(Engines()),
                         [](const auto& info) { return EngineName(info.param); });

constexpr std::string_view kName[] = {"name"};

// Snapshots, good and bad, inside an import request judge as they do alone.
TEST(SnapshotEnvelope, TheSnapshotIsJudgedAsAlone) {
  const std::vector<std::string> snapshots = {
      "{}",
      R"({"memos":null,"groups":[{"id":1,"description":"g"}],"extra":{"highlights":[1]}})",
      FullProject().ToJSON(),
      "[]",
      R"("x")",
      "3",
      R"({"highlights":{}})",
      R"({"groups":[1]})",
      R"({"highlights":[{"id":1},{"start":[1]}]})",
      R"({"brenks":[{"id":1,"x":"1"}]})",
  };
  for (const std::string& snap : snapshots) {
    SCOPED_TRACE(snap);
    auto alone = TolvaneProject::Parse(snap);
    for (const std::string& body : {R"({"name":"p.tvn","project_json":)" + snap + "}",
                                    R"({"project_json":)" + snap + R"(,"name":"p.tvn","more":[{"project_json":1}]})"}) {
      models::SnapshotEnvelope env = models::ParseSnapshotEnvelope(body, "project_json", kName);
      ASSERT_TRUE(env.valid);
      EXPECT_EQ(boost::json::serialize(env.fields), R"({"name":"p.tvn"})");
      ASSERT_TRUE(env.project.has_value());
      ASSERT_EQ(static_cast<bool>(*env.project), static_cast<bool>(alone));
      if (alone) {
        EXPECT_EQ((*env.project)->ToJSON(), alone->ToJSON());
      } else {
        EXPECT_EQ(env.project->error().Message(), alone.error().Message());
      }
    }
  }
}

TEST(SnapshotEnvelope, NamesAbsencesAndBrokenDocuments) {
  struct Case {
    std::string body;
    bool valid;
    std::string fields;  // serialized
    int project;         // 0 absent, 1 decoded, 2 refused
  };
  const Case cases[] = {
      {"", false, "{}", 0},
      {"not json", false, "{}", 0},
      {R"([{"name":"x"}])", false, "{}", 0},
      {R"({"name":"x","project_json":{}} trailing)", false, "{}", 0},
      {R"({"name":"x","project_json":{"memos":[)", false, "{}", 0},
      {R"({"name":"x"})", true, R"({"name":"x"})", 0},
      {R"({"name":"x","project_json":null})", true, R"({"name":"x"})", 0},
      {R"({"name":null,"project_json":{}})", true, R"({"name":null})", 1},
      {R"({"name":42,"project_json":{}})", true, R"({"name":42})", 1},
      {R"({"name":{"path":["a",1]},"project_json":[]})", true, R"({"name":{"path":["a",1]}})", 2},
      {R"({"name":"a","name":"b","project_json":[],"project_json":{}})", true, R"({"name":"b"})", 1},
      {R"({"project_json":{},"project_json":null})", true, "{}", 0},
      {R"({"other":{"name":"inner"},"name":"outer","project_json":{}})", true, R"({"name":"outer"})", 1},
      {R"({"na\u006de":"escaped key","project_json":{}})", true, R"({"name":"escaped key"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    models::SnapshotEnvelope env = models::ParseSnapshotEnvelope(c.body, "project_json", kName);
    EXPECT_EQ(env.valid, c.valid);
    EXPECT_EQ(boost::json::serialize(env.fields), c.fields);
    EXPECT_EQ(env.project.has_value() ? (*env.project ? 1 : 2) : 0, c.project);
  }
}

// A request of several read slices, with texts that cross their edges, read while its memory is
// handed back: the same snapshot as read from a copy, and the text is gone afterwards.
TEST(SnapshotEnvelope, LargeRequestConsumedAsItIsRead) {
  TolvaneProject p = FullProject();
  for (std::int64_t i = 100; i < 60100; ++i) {
    p.ChatMessages->push_back({i, "ann", std::string(300 + i % 7, 'a' + i % 26) + "\u00e9", T("2024-01-01T00:00:00Z")});
  }
  const std::string snapshot = p.ToJSON();
  ASSERT_GT(snapshot.size(), 20u << 20);
  auto alone = TolvaneProject::Parse(snapshot);
  ASSERT_TRUE(alone) << alone.error().Message();

  struct Case {
    std::string body;
    bool valid;
  };
  const Case cases[] = {
      {R"({"name":"p.tvn","project_json":)" + snapshot + "}", true},
      {R"({"project_json":)" + snapshot + R"(,"name":"p.tvn"}  )" + "\n", true},
      {R"({"project_json":)" + snapshot + R"(,"name":"p.tvn"} {})", false},
      {R"({"project_json":)" + snapshot + R"(,"name":"p.tvn")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(c.body.size() - 20));
    std::string body = c.body;
    models::SnapshotEnvelope env = models::ConsumeSnapshotEnvelope(body, "project_json", kName);
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(env.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(boost::json::serialize(env.fields), R"({"name":"p.tvn"})");
    ASSERT_TRUE(env.project.has_value());
    ASSERT_TRUE(*env.project) << env.project->error().Message();
    EXPECT_EQ((*env.project)->ToJSON(), snapshot);
  }
}


// Brenks that carry their highlights (as a report lists them) are read as well, also when an
// element of them crosses the slices the request is read in; the highlights are not stored.
TEST(SnapshotEnvelope, BrenksWithTheirHighlightsAcrossSlices) {
  std::string brenks;
  std::int64_t id = 1;
  for (std::int64_t b = 1; brenks.size() < (20u << 20); ++b) {
    if (b > 1) brenks += ',';
    brenks += R"({"id":)" + std::to_string(b) + R"(,"author":"a","color":"#ff0000","parentId":-1,"title":"Code",)" +
              R"("x":0,"y":0,"timestamp":"2024-01-01T00:00:00Z","highlights":[)";
    for (int k = 0; k < 5000; ++k, ++id) {
      if (k > 0) brenks += ',';
      brenks += R"({"id":)" + std::to_string(id) + R"(,"author":"author-)" + std::to_string(id % 7) +
                R"(","questionId":1,"brenkId":)" + std::to_string(b) +
                R"(,"sourceId":2,"start":3,"length":4,"timestamp":"2024-01-01T00:00:00Z","color":"#ff0000"})";
    }
    brenks += "]}";
  }
  const std::string snapshot = R"({"brenks":[)" + brenks + "]}";
  auto alone = TolvaneProject::Parse(snapshot);
  ASSERT_TRUE(alone) << alone.error().Message();
  std::string body = R"({"name":"p.tvn","project_json":)" + snapshot + "}";
  models::SnapshotEnvelope env = models::ConsumeSnapshotEnvelope(body, "project_json", kName);
  ASSERT_TRUE(env.valid);
  ASSERT_TRUE(env.project.has_value());
  ASSERT_TRUE(*env.project) << env.project->error().Message();
  EXPECT_EQ((*env.project)->ToJSON(), alone->ToJSON());
  EXPECT_EQ((*env.project)->Brenks->size(), alone->Brenks->size());
}

}  // namespace
}  // namespace snapshot_test
