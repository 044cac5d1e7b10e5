/*
 * Builds the small fixed project that a harness opens, and reports whether a project file is still
 * sound. SeedProject decodes the JSON text of SeedProjectJSON into a project, opens the given path
 * through a new database wrapper, persists the records there and closes it; any failing step ends
 * the run through Fail. IntegrityCheck opens the file again through the storage layer on its own
 * and returns the text of SQLite's integrity check, so it can run while another connection holds
 * the file open.
 */
#include "fuzz/seed_project.hpp"

#include "fuzz/harness.hpp"
#include "models/db_wrapper.hpp"
#include "models/snapshot.hpp"
#include "storage/connection.hpp"

namespace fuzz {

// The rows cover a few cases for the code that reads them: null text fields, timestamps ending in
// Z, with an offset or with fractional seconds, a zero-length highlight, a three-level brenk
// parent chain (12 under 11 under 10), a description containing '&' and '<', and both boolean
// values.
const char* SeedProjectJSON() {
  return R"({"highlights":[)"
         R"({"id":1,"author":"ann","questionId":1,"brenkId":10,"sourceId":1,"start":0,"length":10,"timestamp":"2024-01-01T10:00:00Z"},)"
         R"({"id":2,"author":"bob","questionId":1,"brenkId":11,"sourceId":1,"start":5,"length":10,"timestamp":"2024-01-02T10:00:00+02:00"},)"
         R"({"id":3,"author":"ann","questionId":2,"brenkId":12,"sourceId":2,"start":0,"length":0,"timestamp":"2024-01-03T10:00:00.5Z"}],)"
         R"("group_brenks":[{"id":1,"groupId":2,"brenkId":10}],)"
         R"("groups":[{"id":2,"description":"two"},{"id":5,"description":"five & <more>"}],)"
         R"("memos":[{"id":1,"author":"ann","content":"a memo","questionId":1,"sourceId":1,"start":3,"length":4,"timestamp":"2024-01-01T10:00:00Z"},)"
         R"({"id":2,"author":"bob","content":null,"questionId":2,"sourceId":2,"start":0,"length":1,"timestamp":"2024-01-01T10:00:00Z"}],)"
         R"("preferences":[{"key":"a","value":"1"},{"key":"b","value":"2"}],)"
         R"("question_answers":[{"id":1,"answer":"yes","author":"ann","questionId":1,"sourceId":1,"timestamp":"2024-01-01T10:00:00Z"}],)"
         R"("questions":[{"id":1,"question":"Q1","questionOrder":2},{"id":2,"question":"Q2","questionOrder":1}],)"
         R"("brenk_shortcut_keys":[{"shortcutKey":"k","brenkId":10}],)"
         R"("brenks":[{"id":10,"author":"ann","color":"#ff0000","description":"top","parentBrenkId":0,"title":"Ten","x":1,"y":2,"timestamp":"2024-01-01T10:00:00Z"},)"
         R"({"id":11,"author":"ann","color":"#00ff00","description":null,"parentBrenkId":10,"title":"Eleven","x":0,"y":0,"timestamp":"2024-01-01T10:00:00Z"},)"
         R"({"id":12,"author":"bob","color":"#0000ff","description":"grandchild","parentBrenkId":11,"title":null,"x":0,"y":0,"timestamp":"2024-01-01T10:00:00Z"}],)"
         R"("sources":[{"id":1,"author":"ann","icon":"doc","title":"One","timestamp":"2024-01-01T10:00:00Z"},)"
         R"({"id":2,"author":"bob","icon":"pdf","title":null,"timestamp":"2024-01-01T10:00:00Z"}],)"
         R"("source_metadatas":[{"id":1,"author":"ann","keyId":1,"sourceId":1,"valueId":1,"timestamp":"2024-01-01T10:00:00Z"}],)"
         R"("source_metadata_keys":[{"id":1,"key":"Age","multipleChoice":true,"sortValuesAlphabetically":false},)"
         R"({"id":2,"key":"City","multipleChoice":false,"sortValuesAlphabetically":true}],)"
         R"("source_metadata_values":[{"id":1,"keyId":1,"value":"x"},{"id":2,"keyId":1,"value":"y"}],)"
         R"("chat_messages":[{"id":1,"author":"ann","message":"hi","timestamp":"2024-01-02T10:00:00Z"}]})";
}

void SeedProject(const std::string& path) {
  auto seed = models::TolvaneProject::Parse(SeedProjectJSON());
  // A decoding failure ends the run with the parser's own message.
  if (!seed) Fail("the seed project does not decode: " + seed.error().Message());
  models::DBWrapper db = models::NewDBWrapper("sqlite3");
  // The path is opened the same way the harnesses open projects, with an empty second argument.
  if (auto err = db.Open(path, ""); !err.ok()) Fail("the seed project does not open: " + err.error().Message());
  // The decoded records are written into the database that was just opened.
  if (auto err = seed->Persist(*db.DB()); !err.ok()) Fail("the seed project is not stored: " + err.error().Message());
  (void)db.Close();
}

// Problems are returned as text instead of ending the run, so each caller chooses whether to fail;
// the result is "ok" only when SQLite finds the file sound.
std::string IntegrityCheck(const std::string& path) {
  auto db = storage::OpenSQLite(path);
  if (!db) return "cannot open: " + db.error().Message();
  // QueryScalar yields a single value, so only the first line of the check's report is returned.
  auto first = (*db)->QueryScalar("PRAGMA integrity_check");
  if (!first) return "integrity check did not run: " + first.error().Message();
  // A first value that is not text is turned into a message, so the result never equals "ok" by
  // mistake.
  return first->AsText().value_or("integrity check gave no text");
}

}  // namespace fuzz
