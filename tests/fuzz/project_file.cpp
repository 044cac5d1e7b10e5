// A project file itself: bytes opened as a SQLite project the way a client's open does
// (migration, repairs, views), then exported as the JSON snapshot and the report document.
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/harness.hpp"
#include "models/db_wrapper.hpp"
#include "models/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path = fuzz::ScratchDir() + "/file.tvn";
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size != 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    fuzz::Fail("cannot write the project file");
  }
  models::DBWrapper db = models::NewDBWrapper("sqlite3");
  if (db.Open(path, "").ok()) {
    models::TolvaneProject project;
    (void)project.Load(*db.DB());
    (void)project.ToJSON();
    models::TolvaneProjectWithReportData report;
    (void)report.Load(*db.DB());
    (void)report.ToJSON();
  }
  (void)db.Close();
  return 0;
}
