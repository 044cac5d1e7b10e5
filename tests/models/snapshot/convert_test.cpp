/*
 * Tests conversion between a project file (SQLite) and a project database (PostgreSQL, named by a
 * UUID), and between two projects of either kind. It covers round trips of the sample project, the
 * messages returned or printed when a database cannot be opened, and that a failed upload or copy
 * leaves its target unchanged. SampleFile writes FullProject into a fresh file. Each converted
 * result is read back and compared with ExpectedAfterStore through ExpectSameProject. ConvertTest
 * cases skip unless PostgresWanted holds; the two plain tests at the end use SQLite files only.
 */
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <filesystem>
#include <string>

#include "models/convert.hpp"
#include "models/snapshot.hpp"
#include "project_db.hpp"
#include "sample_project.hpp"

namespace snapshot_test {
namespace {

// Boost's string_generator throws on text that is not a UUID. The names from pg_.Create() and
// pg_.Unused() are passed through here to reach the UUID overloads of the JSON converters.
boost::uuids::uuid ParseUUID(const std::string& text) {
  return boost::uuids::string_generator()(text);
}

// A project file holding the sample project, closed again.
std::string SampleFile(TempDir& dir, PostgresDatabases& pg, const std::string& label) {
  // db is destroyed on return and closes its wrapper, so the file is closed before a converter
  // opens it. The path is copied into the return value before that happens.
  ProjectDB db(Engine::kSQLite, dir, pg, label);
  auto err = FullProject().Persist(db.Conn());
  EXPECT_TRUE(err.ok()) << err.error().Message();
  return db.Path();
}

// Load's error is ignored on purpose here: a list that failed to read stays null, and
// ExpectSameProject then fails on that list by name.
TolvaneProject LoadFile(const std::string& path) {
  models::DBWrapper w = models::NewDBWrapper("sqlite3");
  TolvaneProject p;
  if (auto err = w.Open(path, ""); !err.ok()) {
    ADD_FAILURE() << err.error().Message();
    return p;
  }
  (void)p.Load(*w.DB());
  (void)w.Close();
  return p;
}

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every case needs a live PostgreSQL cluster for the project side of the conversions.
    if (!PostgresWanted()) GTEST_SKIP() << "TOLVANE_TEST_PG is not set";
  }
  TempDir dir_;
  PostgresDatabases pg_;
};

// Data goes file to project, project to JSON, project to a second project, that copy to a new
// file, and the copy to a report. Each step's output is checked against the same expected
// snapshot.
TEST_F(ConvertTest, FileToProjectToFileKeepsEveryRow) {
  std::string file = SampleFile(dir_, pg_, "upload");
  std::string project = pg_.Create();
  auto err = models::ConvertFileToProject(file, project);
  ASSERT_TRUE(err.ok()) << err.error().Message();

  // The JSON converters return an optional document and a message instead of a Result. A
  // successful call leaves the message empty.
  auto [doc, message] = models::ConvertProjectToJSON(ParseUUID(project));
  ASSERT_TRUE(doc.has_value()) << message;
  EXPECT_EQ(message, "");
  ExpectSameProject(ExpectedAfterStore(), *doc);

  std::string copy = pg_.Create();
  err = models::ConvertProjectToProject(project, copy);
  ASSERT_TRUE(err.ok()) << err.error().Message();

  // the download creates the file
  std::string download = dir_.File("download.tvn");
  // The target file must not exist beforehand, so this step proves the download creates it.
  ASSERT_FALSE(std::filesystem::exists(download));
  err = models::ConvertProjectToFile(copy, download);
  ASSERT_TRUE(err.ok()) << err.error().Message();
  ExpectSameProject(ExpectedAfterStore(), LoadFile(download));

  auto [report, report_message] = models::ConvertProjectToReportJSON(ParseUUID(copy));
  ASSERT_TRUE(report.has_value()) << report_message;
  // FullProject has two brenks. The report lists every brenk in its coverage, including one
  // without highlights, so two entries are expected.
  EXPECT_EQ(report->HighlightsCoverageByBrenk.size(), 2u);
  ExpectSameProject(ExpectedAfterStore(), report->Project);
}

TEST_F(ConvertTest, MissingDatabasesGiveTheirMessages) {
  // Unused gives a database name that was never created, so any open of it fails.
  std::string missing = pg_.Unused();
  std::string file = SampleFile(dir_, pg_, "source");

  ::testing::internal::CaptureStdout();
  auto [doc, message] = models::ConvertProjectToJSON(ParseUUID(missing));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(doc.has_value());
  EXPECT_EQ(message, "Unable to open source POSTGRES db.");
  EXPECT_EQ(out.find("Unable to open"), std::string::npos) << out;

  auto [report, report_message] = models::ConvertProjectToReportJSON(ParseUUID(missing));
  EXPECT_FALSE(report.has_value());
  EXPECT_EQ(report_message, "Unable to open source POSTGRES db.");

  struct Case {
    const char* name;
    std::function<storage::Result<void>()> run;
    const char* line;
  };
  // The parent directory does not exist, so this path can neither be opened as a source nor
  // created as a target.
  const std::string elsewhere = dir_.File("no-such-dir/x.tvn");
  const std::string live = pg_.Create();
  // live holds a real project, so each case below fails only at the side the case names.
  ASSERT_TRUE(models::ConvertFileToProject(file, live).ok());
  const Case cases[] = {
      {"upload into a missing database", [&] { return models::ConvertFileToProject(file, missing); },
       "Unable to open target POSTGRES db\n"},
      {"upload of a file that cannot be opened",
       [&] { return models::ConvertFileToProject(elsewhere, live); },
       "Unable to open source SQLITE db.\n"},
      {"download of a missing database",
       [&] { return models::ConvertProjectToFile(missing, dir_.File("never.tvn")); },
       "Unable to open source POSTGRES db.\n"},
      {"download into a path that cannot be created",
       [&] { return models::ConvertProjectToFile(live, elsewhere); },
       "Unable to open target SQLITE db.\n"},
      {"copy from a missing database",
       [&] { return models::ConvertProjectToProject(missing, live); },
       "Unable to open source POSTGRES db.\n"},
      {"copy into a missing database",
       [&] { return models::ConvertProjectToProject(live, missing); },
       "Unable to open target POSTGRES db.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    storage::Result<void> err = c.run();
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err.ok());
    // Only the printed line is checked. The Result is just required to be an error.
    EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
  }
  // The failed download of a missing database must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("never.tvn")));
}

TEST_F(ConvertTest, UploadIntoAProjectHoldingOneOfTheIdentifiersStoresNothing) {
  std::string file = SampleFile(dir_, pg_, "clash");
  std::string project = pg_.Create();
  {
    models::DBWrapper w = models::NewDBWrapper("postgres");
    ASSERT_TRUE(w.Open("", project).ok());
    // Source identifier 2 is also the identifier of FullProject's second source, so the upload
    // meets an existing row.
    types::Source held{2, "someone", "", "kept", T("2020-01-01T00:00:00Z")};
    ASSERT_TRUE(storage::Insert(*w.DB(), held).ok());
    (void)w.Close();
  }
  EXPECT_FALSE(models::ConvertFileToProject(file, project).ok());
  auto [doc, message] = models::ConvertProjectToJSON(ParseUUID(project));
  ASSERT_TRUE(doc.has_value()) << message;
  // The clash must roll back the whole upload. Only the held row remains, with its title
  // unchanged.
  EXPECT_EQ(doc->RecordCount(), 1u);
  EXPECT_EQ(doc->Sources->at(0).Title, "kept");
}

// Copying must not report success for a copy that lost a table it could not read.
TEST(Convert, UnreadableSourceListFailsTheCopyBeforeWriting) {
  TempDir dir;
  PostgresDatabases pg;
  ProjectDB source(Engine::kSQLite, dir, pg, "source");
  ASSERT_TRUE(FullProject().Persist(source.Conn()).ok());
  // Without tbl_memo, reading the memos list from the source fails.
  ASSERT_TRUE(source.Conn().Exec("DROP TABLE tbl_memo").ok());
  ProjectDB target(Engine::kSQLite, dir, pg, "target");
  auto err = models::convert(source.Wrapper(), target.Wrapper());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().Message().find("memos"), std::string::npos) << err.error().Message();
  // The failure must come before anything is written, so every table in the target still has zero
  // rows.
  for (const auto& [table, n] : Counts(target.Conn())) EXPECT_EQ(n, 0) << table;
}

// A file-to-file copy needs no PostgreSQL, so this test runs without the fixture's skip.
TEST(Convert, CopiesBetweenProjectFiles) {
  TempDir dir;
  PostgresDatabases pg;
  ProjectDB source(Engine::kSQLite, dir, pg, "a");
  ASSERT_TRUE(FullProject().Persist(source.Conn()).ok());
  ProjectDB target(Engine::kSQLite, dir, pg, "b");
  auto err = models::convert(source.Wrapper(), target.Wrapper());
  ASSERT_TRUE(err.ok()) << err.error().Message();
  ExpectSameProject(ExpectedAfterStore(), LoadFrom(target));
}

}  // namespace
}  // namespace snapshot_test
