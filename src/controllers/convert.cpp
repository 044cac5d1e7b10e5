#include "controllers/convert.hpp"


#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "data_server/print.hpp"
#include "models/db_wrapper.hpp"
#include "models/snapshot.hpp"
#include "net/file_body.hpp"
#include "net/reply.hpp"
#include "storage/cancel.hpp"
#include "utils/allocator.hpp"
#include "utils/memory_budget.hpp"
#include "utils/uuid.hpp"

namespace controllers {

namespace {

void RespondStatus(net::Response& res, bool ok, std::string message) {
  utils::Respond(res, utils::Message(ok, std::move(message)));
}

// Opens the project file for one request and closes it whatever happens after the open was tried.
struct ProjectFile {
  models::DBWrapper db = models::NewDBWrapper(std::string(models::kDriverSQLite));
  bool tried = false;
  bool Open(std::string_view path) {
    tried = true;
    return db.Open(path, "").ok();
  }
  // Only an existing file that holds the project's tables: a read never makes a file, nor adds
  // the project's tables to a database of another program.
  bool OpenExisting(std::string_view path) {
    tried = true;
    return db.OpenProjectFile(path).ok();
  }
  ~ProjectFile() {
    if (tried) (void)db.Close();
  }
};

// Heap pages freed by a large conversion go back to the system at once: the allocator keeps
// freed memory for reuse, and an idle service should not hold a gigabyte for a project it
// converted an hour ago.
void ReleaseFreedMemory() { utils::ReleaseFreedMemory(); }

template <class Document>
void ExportWithin(net::Request& req, net::Response& res);

// Large work that the process's memory budget refused, or that ran out of memory, answers with
// the reason; the service goes on.
template <class Work>
void WithinBudget(net::Response& res, Work&& work) {
  utils::MemoryClaim claim;
  try {
    work(claim);
  } catch (const utils::MemoryRefused& refused) {
    res = net::Response{};
    RespondStatus(res, false, refused.what());
  } catch (const std::bad_alloc&) {
    res = net::Response{};
    RespondStatus(res, false, "Not enough memory to complete the request.");
  }
}

// The statements of a conversion stop once its client has left.
template <class Document>
void Export(net::Request& req, net::Response& res) {
  storage::CancelScope stop(req.client_gone);
  WithinBudget(res, [&](utils::MemoryClaim&) { ExportWithin<Document>(req, res); });
}

// The document is written to an unnamed temporary file while it is read from the project, and
// that file is sent as the body: neither the project nor its text is held whole in memory, and
// the project file is closed before the client has read the reply.
template <class Document>
void ExportWithin(net::Request& req, net::Response& res) {
  auto name = net::FirstQueryValue(req.query, "name");
  if (!name) return RespondStatus(res, false, "Unable to acquire name from url");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> text(std::tmpfile(), &std::fclose);
  utils::Result<void> written;
  {
    ProjectFile file;
    if (!file.OpenExisting(*name)) return RespondStatus(res, false, "Unable to open database");
    if (!text) {
      // No temporary file to be had: the document in memory, as small services do.
      Document doc;
      if (auto loaded = doc.Load(*file.db.DB()); !loaded.ok() && models::StoppedByService(loaded.error())) {
        return RespondStatus(res, false, loaded.error().Message());
      }
      return utils::RespondAnything(res, doc);
    }
    written = Document::Export(*file.db.DB(), text.get());
    if (written.ok() && std::fputc('\n', text.get()) == EOF) written = storage::Error("unable to write the document");
    if (written.ok() && std::fflush(text.get()) != 0) written = storage::Error("unable to write the document");
  }
  ReleaseFreedMemory();
  // A read the service stopped (its client left, the bound of one value) is the request's failure.
  if (!written.ok() && models::StoppedByService(written.error())) {
    return RespondStatus(res, false, written.error().Message());
  }
  if (!written.ok()) {
    // The temporary file could not be written (a full disk): that is the service's failure.
    data_server::PrintLine(written.error().Message());
    res.WriteHeader(500);
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "500 Internal Server Error";
    return;
  }
  res.headers.Add("Content-Type", "application/json");
  if (auto served = net::ServeFileBody(req, res, ::fileno(text.get())); !served.ok()) {
    data_server::PrintLine(served.error().Message());
  }
}

void ImportWithin(net::Request& req, net::Response& res);

}  // namespace

void ConvertProjectToJSON(net::Request& req, net::Response& res) { Export<models::TolvaneProject>(req, res); }

void ConvertProjectToReportJSON(net::Request& req, net::Response& res) {
  Export<models::TolvaneProjectWithReportData>(req, res);
}

void ConvertProjectFromJSON(net::Request& req, net::Response& res) {
  // Read in one pass straight into the snapshot's records, the body released as it is read.
  struct Release {  // after everything below is freed
    ~Release() { ReleaseFreedMemory(); }
  } release;
  storage::CancelScope stop(req.client_gone);
  WithinBudget(res, [&](utils::MemoryClaim& claim) {
    // The body is held already, and its records take about as much again while it is read.
    if (const std::size_t need = 2 * req.body.size(); need >= utils::MemoryClaim::kFreeAllowance) {
      if (auto admitted = claim.Reserve(need); !admitted.ok()) return RespondStatus(res, false, admitted.error().Message());
    }
    ImportWithin(req, res);
  });
}

namespace {

constexpr std::string_view kImportStopped = "The import was stopped: its client has left.";

// The project file an import makes, removed again when the import stops, with the journal files
// beside it. Only the file this import made goes: one that another program put in its place
// since is left alone.
class NewFile {
 public:
  explicit NewFile(std::string path) : path_(std::move(path)) {
    struct stat st {};
    // A name the engine cannot take (a NUL inside) is never opened, nor removed.
    absent_ = path_.find('\0') == std::string::npos && ::stat(path_.c_str(), &st) != 0 && errno == ENOENT;
  }
  void Opened() {
    struct stat st {};
    if (absent_ && ::stat(path_.c_str(), &st) == 0) made_ = {st.st_dev, st.st_ino};
  }
  void Remove() const {
    struct stat st {};
    if (!made_ || ::stat(path_.c_str(), &st) != 0 || made_->first != st.st_dev || made_->second != st.st_ino) return;
    ::unlink(path_.c_str());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
  }

 private:
  std::string path_;
  bool absent_ = false;
  std::optional<std::pair<dev_t, ino_t>> made_;
};

void ImportWithin(net::Request& req, net::Response& res) {
  static constexpr std::string_view kKeep[] = {"name"};
  models::SnapshotEnvelope body = models::ConsumeSnapshotEnvelope(req.body, "project_json", kKeep);

  const boost::json::value* name = body.fields.if_contains("name");
  if (name == nullptr || name->is_null()) return RespondStatus(res, false, "Missing name of new project.");
  if (!body.project) return RespondStatus(res, false, "Missing project_json of new project.");
  if (!*body.project) return RespondStatus(res, false, "Format of project_json does not fit.");
  // A path must be a text; anything else is refused before a file is touched.
  if (!name->is_string()) return RespondStatus(res, false, "Name of new project must be a text.");

  // A client that left before its import was stored gets nothing of it: no file is made, and
  // a file that was there keeps what it held (the records go in one transaction).
  if (storage::Cancelled()) return RespondStatus(res, false, std::string(kImportStopped));
  const std::string path(name->as_string());
  NewFile made(path);
  {
    ProjectFile file;
    if (!file.Open(path)) return RespondStatus(res, false, "Unable to open database");
    made.Opened();
    if ((*body.project)->Persist(*file.db.DB(), /*stoppable=*/true).ok()) return RespondStatus(res, true, "Project json persisted successfully.");
    if (!storage::Cancelled()) return RespondStatus(res, false, "Unable to persist json");
  }
  made.Remove();  // closed
  RespondStatus(res, false, std::string(kImportStopped));
}

}  // namespace

}  // namespace controllers
