#include "controllers/projects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data_server/env/privilege.hpp"
#include "data_server/print.hpp"
#include "models/convert.hpp"
#include "models/project.hpp"
#include "models/snapshot.hpp"
#include "net/file_body.hpp"
#include "net/file_reply.hpp"
#include "net/multipart.hpp"
#include "net/reply.hpp"
#include "storage/cancel.hpp"
#include "utils/allocator.hpp"
#include "utils/log.hpp"
#include "utils/memory_budget.hpp"
#include "utils/uuid.hpp"

namespace controllers {

namespace {

using Reply = models::Project::Reply;
using data_server::PrintLine;

void RespondRegistry(net::Response& res, const Reply& reply) { utils::RespondAnything(res, reply); }

void RespondStatus(net::Response& res, bool ok, std::string message) {
  RespondRegistry(res, Reply{ok, std::move(message), std::nullopt});
}

// The user the token guard found. A request that passed the guard without a token (its
// WebSocket pass-through) has none and is refused here, before the registry, the account
// service or a file is touched.
const boost::uuids::uuid* CallingUser(const net::Request& req, net::Response& res) {
  const boost::uuids::uuid* user = nullptr;
  if (auto it = req.context.find("UserUUID"); it != req.context.end()) {
    user = std::any_cast<boost::uuids::uuid>(&it->second);
  }
  if (user == nullptr || user->is_nil()) {
    res.WriteHeader(401);
    utils::Respond(res, utils::Message(false, "Missing auth token"));
    return nullptr;
  }
  return user;
}

// A path variable as a UUID; text that is not one is the nil UUID.
boost::uuids::uuid PathUUID(const net::Request& req, const std::string& name) {
  boost::uuids::uuid u{};
  if (!utils::ParseUUID(req.PathVar(name), u)) return boost::uuids::uuid{};
  return u;
}

// The entry as the diagnostics show it.
std::string Describe(const models::Project& p) {
  return "{ID:" + std::to_string(p.ID) + " UserUUID:" + boost::uuids::to_string(p.User()) +
         " ProjectUUID:" + boost::uuids::to_string(p.ProjectID()) + " Name:" + p.Name + "}";
}

// The names of a temporary project file and of the journals the engine may put beside it.
constexpr const char* kTempSuffixes[] = {"", "-journal", "-wal", "-shm"};

// A temporary project file in temp-projects: "file-<random decimal>.tvn", created exclusively
// (an existing name is never reused) with permissions for the owner only, and removed with
// whatever the engine left beside it when the handler ends. It holds an exclusive lock on the
// file (flock, which the engine's own locks do not meet) while it lives, so that a process
// starting meanwhile in the same working directory knows it is in use.
class TempProjectFile {
 public:
  TempProjectFile() = default;
  TempProjectFile(const TempProjectFile&) = delete;
  TempProjectFile& operator=(const TempProjectFile&) = delete;
  ~TempProjectFile() {
    CloseFd();
    if (path_.empty()) return;
    for (const char* suffix : kTempSuffixes) ::unlink((path_ + suffix).c_str());
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  utils::Result<void> Create() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string path = std::string(kTempProjectsDir) + "/file-" + std::to_string(gen()) + ".tvn";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(path);
        lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (lock_fd_ >= 0) (void)::flock(lock_fd_, LOCK_EX | LOCK_NB);
        return {};
      }
      if (errno != EEXIST) return utils::Error("open " + path + ": " + std::strerror(errno));
    }
    return utils::Error("open " + std::string(kTempProjectsDir) + "/file-*.tvn: too many files of that name");
  }

  // Writes the bytes and closes the file.
  utils::Result<void> WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return utils::Error("write " + path_ + ": " + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return utils::Error("close " + path_ + ": " + std::strerror(errno));
    return {};
  }

  // The engine opens the file by its name; the handle here is not needed for that.
  void CloseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  int lock_fd_ = -1;
};

// The reply's text for a failed step of a handler: the step's own words and a reason a client
// can act on. The error's text (paths, the engine's wording, the server's host and port) goes to
// the service log only.
std::string StepFailed(std::string_view step, const utils::Error& e,
                       std::string_view reason = "because of a server error; please retry later.") {
  utils::Log(std::string(step) + e.Message());
  return std::string(step) + std::string(reason);
}

// Freed pages of a large conversion go back to the system when the handler is done.
struct ReleaseAtEnd {
  ~ReleaseAtEnd() { utils::ReleaseFreedMemory(); }
};

// The checks the two exports and the download share: a project UUID, the account service's
// right where asked, and a registry entry. False when a reply was written.
bool ExportAllowed(net::Request& req, net::Response& res, const boost::uuids::uuid& user, bool ask_privilege,
                   std::string_view denied, boost::uuids::uuid& project) {
  project = PathUUID(req, "uuid");
  if (project.is_nil()) {
    utils::RespondError(res, 400, "Project does not exist.");
    return false;
  }
  if (ask_privilege && !data_server::env::HasPrivilege(user, project)) {
    utils::RespondError(res, 403, denied);
    return false;
  }
  models::Project entry;
  entry.SetProject(project);
  if (!entry.FindAndComplete()) {
    utils::RespondError(res, 400, "Project not found.");
    return false;
  }
  return true;
}

// Runs a conversion of the request: its statements stop once the client has left, and the rows it
// reads count against the process's memory budget.
template <class Convert>
auto Converting(const net::Request& req, Convert&& convert) {
  storage::CancelScope stop(req.client_gone);
  utils::MemoryClaim claim;
  return convert();
}

template <class Document>
void ExportDocument(net::Request& req, net::Response& res, bool ask_privilege,
                    std::pair<std::optional<Document>, std::string> (*convert)(const boost::uuids::uuid&)) {
  const boost::uuids::uuid* user = CallingUser(req, res);
  if (user == nullptr) return;
  boost::uuids::uuid project{};
  if (!ExportAllowed(req, res, *user, ask_privilege, "User does not have access to the project", project)) return;
  ReleaseAtEnd release;
  auto [doc, message] = Converting(req, [&] { return convert(project); });
  if (!doc) return utils::RespondError(res, 500, message);
  utils::RespondAnything(res, *doc);
}

}  // namespace

std::size_t RemoveLeftTempProjectFiles() {
  DIR* dir = ::opendir(kTempProjectsDir);
  if (dir == nullptr) return 0;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  const std::string base = std::string(kTempProjectsDir) + "/";
  std::size_t removed = 0;
  for (const std::string& name : names) {
    // Only "file-<digits>.tvn": each goes with its journals.
    if (name.size() < 10 || name.rfind("file-", 0) != 0 || !name.ends_with(".tvn")) continue;
    const std::string digits = name.substr(5, name.size() - 9);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string path = base + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    const bool unused = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (unused) {
      for (const char* suffix : kTempSuffixes) removed += ::unlink((path + suffix).c_str()) == 0 ? 1 : 0;
    }
    ::close(fd);
  }
  // Journals whose file is gone (the engine's, of a file removed before them).
  for (const std::string& name : names) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      const std::string_view s(suffix);
      if (name.rfind("file-", 0) != 0 || !name.ends_with(s)) continue;
      const std::string main = name.substr(0, name.size() - s.size());
      struct stat st {};
      if (!main.ends_with(".tvn") || ::lstat((base + main).c_str(), &st) == 0) continue;
      removed += ::unlink((base + name).c_str()) == 0 ? 1 : 0;
    }
  }
  return removed;
}

void CreateProject(net::Request& req, net::Response& res) {
  const boost::uuids::uuid* user = CallingUser(req, res);
  if (user == nullptr) return;
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(req.body, ec);
  utils::Result<models::Project> project = ec ? utils::Result<models::Project>(utils::Error(ec.message()))
                                              : models::Project::FromJSON(body);
  if (!project) {
    PrintLine(project.error().Message());
    return RespondStatus(res, false, "Invalid request" + project.error().Message());
  }
  project->SetUser(*user);
  PrintLine(Describe(*project));
  RespondRegistry(res, project->Create());
}

void CopyProject(net::Request& req, net::Response& res) {
  const boost::uuids::uuid* user = CallingUser(req, res);
  if (user == nullptr) return;
  // {"name": text, "orig_project_uuid": UUID text}; a missing or null key leaves its zero value.
  std::string name;
  boost::uuids::uuid origin{};
  auto decode = [&]() -> utils::Result<void> {
    boost::system::error_code ec;
    boost::json::value body = boost::json::parse(req.body, ec);
    if (ec) return utils::Error(ec.message());
    const boost::json::object* obj = body.if_object();
    if (obj == nullptr) return utils::Error("expected a JSON object");
    if (const boost::json::value* v = obj->if_contains("name"); v != nullptr && !v->is_null()) {
      if (!v->is_string()) return utils::Error("field \"name\": expected a string");
      name = std::string(v->get_string());
    }
    if (const boost::json::value* v = obj->if_contains("orig_project_uuid"); v != nullptr && !v->is_null()) {
      if (!v->is_string() || !utils::ParseUUID(std::string_view(v->get_string()), origin)) {
        return utils::Error("field \"orig_project_uuid\": expected a UUID text");
      }
    }
    return {};
  };
  if (auto err = decode(); !err.ok()) {
    PrintLine(err.error().Message());
    return RespondStatus(res, false, "Invalid request" + err.error().Message());
  }
  PrintLine("{NewName:" + name + " OrigProjectUUID:" + boost::uuids::to_string(origin) + "}");
  models::Project project;
  project.Name = name;
  project.SetUser(*user);
  if (!data_server::env::HasPrivilege(*user, origin)) {
    return RespondStatus(res, false, "User does not have acces to the project");
  }
  ReleaseAtEnd release;
  utils::MemoryClaim claim;
  RespondRegistry(res, project.CopyFrom(origin, req.client_gone));
}

namespace {

// What an upload holds is charged to the memory budget from its start: first its body (which the
// conversion's rows then take the place of), and whatever the conversion grows to past it. Large
// uploads at once so wait their turn, or are refused, instead of taking the process's memory
// together. False when the budget refused it (the reply is written).
bool AdmitUpload(net::Response& res, utils::MemoryClaim& claim, std::size_t need) {
  if (need < utils::MemoryClaim::kFreeAllowance) return true;
  if (auto admitted = claim.Reserve(need); !admitted.ok()) {
    RespondStatus(res, false, admitted.error().Message());
    return false;
  }
  return true;
}

}  // namespace

void UploadFile(net::Request& req, net::Response& res) {
  const boost::uuids::uuid* user = CallingUser(req, res);
  if (user == nullptr) return;
  ReleaseAtEnd release;
  utils::MemoryClaim claim;
  if (!AdmitUpload(res, claim, req.body.size())) return;
  // The file's bytes are written from the body itself, which goes once they are written.
  auto file = net::FindFormFile(req, "tvnFile");
  if (!file) {
    PrintLine(file.error().Message());
    return RespondStatus(res, false, "Error retrieving the file " + file.error().Message());
  }
  PrintLine("Uploaded File: " + file->filename);
  PrintLine("File Size: " + std::to_string(file->content.size()));
  std::string mime;
  for (const auto& [k, v] : file->headers.All()) mime += (mime.empty() ? "" : " ") + k + ": " + v + ";";
  PrintLine("MIME Header: " + mime);
  // A name the registry would refuse is refused before the file is written out.
  if (std::string_view why = models::ProjectNameProblem(file->filename); !why.empty()) {
    return RespondStatus(res, false, std::string(why));
  }

  TempProjectFile temp;
  if (auto err = temp.Create(); !err.ok()) {
    return RespondStatus(res, false, StepFailed("Error creating temp file ", err.error()));
  }
  auto written = temp.WriteAll(file->content);
  file->content = {};
  std::string().swap(req.body);
  if (!written.ok()) return RespondStatus(res, false, StepFailed("Error writing to file ", written.error()));

  models::Project project;
  project.Name = file->filename;
  project.SetUser(*user);
  // A file whose conversion fails or stops (its client left, at any point) leaves no row, no
  // database, and no temporary file.
  storage::Result<void> converted;
  Reply made = project.CreateFilled(
      [&](const std::string& uuid) { return models::ConvertFileToProject(temp.Path(), uuid); }, req.client_gone,
      converted);
  if (const auto& err = converted; !err.ok()) {
    // A file the engine refuses is the client's to mend; anything else is ours.
    return RespondStatus(res, false,
                         err.error().GetCode() == utils::Error::Code::kInvalid
                             ? StepFailed("Project conversion failed ", err.error(),
                                          "because the file is damaged or is not a project file.")
                             : StepFailed("Project conversion failed ", err.error()));
  }
  if (!made.status) {
    PrintLine(made.message);
    return RespondRegistry(res, made);
  }
  RespondRegistry(res, Reply{true, "Project converted successfully", project});
}

void UploadJSON(net::Request& req, net::Response& res) {
  const boost::uuids::uuid* user = CallingUser(req, res);
  if (user == nullptr) return;
  ReleaseAtEnd release;
  // The body and the snapshot read from it, as the local import counts them.
  utils::MemoryClaim claim;
  if (!AdmitUpload(res, claim, 2 * req.body.size())) return;
  // Read in one pass straight into the snapshot's records, the body released as it is read.
  static constexpr std::string_view kKeep[] = {"name"};
  models::SnapshotEnvelope body = models::ConsumeSnapshotEnvelope(req.body, "project_json", kKeep);
  const boost::json::value* name = body.fields.if_contains("name");
  if (name == nullptr || name->is_null()) return RespondStatus(res, false, "Missing name of new project.");
  if (!body.project) return RespondStatus(res, false, "Missing project_json of new project.");
  // A name must be a text; anything else is refused before anything is made.
  if (!name->is_string()) return RespondStatus(res, false, "Name of new project must be a text.");
  if (!*body.project) return RespondStatus(res, false, "Format of project_json does not fit.");
  models::Project project;
  project.Name = std::string(name->get_string());
  project.SetUser(*user);
  RespondRegistry(res, project.CreateFromJSON(**body.project, req.client_gone));
}

void RemoveProject(net::Request& req, net::Response& res) {
  const boost::uuids::uuid* user = CallingUser(req, res);
  if (user == nullptr) return;
  boost::uuids::uuid id = PathUUID(req, "uuid");
  if (id.is_nil()) return RespondStatus(res, false, "Malformed project ID.");
  models::Project project;
  project.SetProject(id);
  project.SetUser(*user);
  if (!project.FindAndComplete()) return RespondStatus(res, false, "User is not the owner of the project");
  PrintLine(Describe(project));
  RespondRegistry(res, project.Remove());
}

void RemoveProjectOfUser(net::Request& req, net::Response& res) {
  boost::uuids::uuid user = PathUUID(req, "user_uuid");
  if (user.is_nil()) return RespondStatus(res, false, "Malformed user ID.");
  boost::uuids::uuid id = PathUUID(req, "project_uuid");
  if (id.is_nil()) return RespondStatus(res, false, "Malformed project ID.");
  models::Project project;
  project.SetProject(id);
  project.SetUser(user);
  if (!project.FindAndComplete()) return RespondStatus(res, false, "User is not the owner of the project");
  PrintLine(Describe(project));
  RespondRegistry(res, project.Remove());
}

void GetProjectJSON(net::Request& req, net::Response& res) {
  ExportDocument<models::TolvaneProject>(req, res, true, &models::ConvertProjectToJSON);
}

// The report holds every record of the project, as the JSON export does: it asks the account
// service the same question.
void GetReportJSON(net::Request& req, net::Response& res) {
  ExportDocument<models::TolvaneProjectWithReportData>(req, res, true, &models::ConvertProjectToReportJSON);
}

void DownloadProject(net::Request& req, net::Response& res) {
  const boost::uuids::uuid* user = CallingUser(req, res);
  if (user == nullptr) return;
  boost::uuids::uuid project{};
  if (!ExportAllowed(req, res, *user, true, "User does not have acces to the project", project)) return;
  TempProjectFile temp;
  if (auto err = temp.Create(); !err.ok()) {
    return utils::RespondError(res, 500, StepFailed("Error creating temp file ", err.error()));
  }
  temp.CloseFd();
  {
    ReleaseAtEnd release;
    if (auto made =
            Converting(req, [&] { return models::ConvertProjectToFile(boost::uuids::to_string(project), temp.Path()); });
        !made.ok()) {
      utils::Log("Unable to prepare file to download: " + made.error().Message());
      return utils::RespondError(res, 500, "Unable to prepare file to download.");
    }
  }
  PrintLine(temp.Path());
  // A plain request (the usual one) is sent from the file as the client takes it; ranges and
  // conditional requests are answered from the file read whole. Either way the file is read
  // before the handler ends and removes it.
  if (req.headers.Get("Range").empty() && req.headers.Get("If-Modified-Since").empty()) {
    int fd = ::open(temp.Path().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      char head[512];
      ssize_t n = ::pread(fd, head, sizeof head, 0);
      std::string type = net::TypeByExtension(temp.Path());
      if (type.empty()) type = net::DetectContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
      res.headers.Set("Content-Type", type);
      res.headers.Set("Last-Modified", net::HttpDate(std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec))));
      res.headers.Set("Accept-Ranges", "bytes");
      res.WriteHeader(200);
      if (auto sent = net::ServeFileBody(req, res, fd); !sent.ok()) PrintLine(sent.error().Message());
      ::close(fd);
      return;
    }
    if (fd >= 0) ::close(fd);
  }
  net::ServeFile(req, res, temp.Path());
}

}  // namespace controllers
