// The JSON snapshot import: the strict reader, then the store into a fresh project file.
// An import is all or nothing: a stored snapshot reads back with every record, a refused one
// leaves the file without any.
#include <filesystem>
#include <string>

#include "fuzz/harness.hpp"
#include "models/db_wrapper.hpp"
#include "models/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = models::TolvaneProject::Parse(fuzz::Text(data, size));
  if (!parsed) return 0;
  std::string path = fuzz::ScratchDir() + "/import.tvn";
  std::filesystem::remove(path);
  models::DBWrapper db = models::NewDBWrapper("sqlite3");
  if (auto err = db.Open(path, ""); !err.ok()) fuzz::Fail("a fresh project does not open: " + err.error().Message());
  storage::Result<void> stored = parsed->Persist(*db.DB());
  // Rows are counted in the tables themselves: the export's highlight list leaves out
  // highlights whose brenk is missing, and those must be stored all the same.
  std::size_t rows = 0;
  auto tables = db.DB()->Query("SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!tables) fuzz::Fail("cannot list the tables: " + tables.error().Message());
  for (std::size_t i = 0; i < tables->Size(); ++i) {
    auto n = db.DB()->QueryScalar("SELECT COUNT(*) FROM \"" + tables->At(i, 0).AsText().value_or("") + "\"");
    if (!n) fuzz::Fail("cannot count rows: " + n.error().Message());
    rows += static_cast<std::size_t>(n->AsInt().value_or(0));
  }
  std::size_t want = !stored.ok() ? 0 : parsed->RecordCount();
  if (rows != want)
    fuzz::Fail("import stored " + std::to_string(rows) + " of " + std::to_string(parsed->RecordCount()) +
               " records" + (!stored.ok() ? " after failing: " + stored.error().Message() : std::string()));
  models::TolvaneProject back;
  if (auto err = back.Load(*db.DB()); !err.ok()) fuzz::Fail("the imported project does not load: " + err.error().Message());
  (void)back.ToJSON();
  (void)db.Close();
  return 0;
}
