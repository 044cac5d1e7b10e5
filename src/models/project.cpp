#include "models/project.hpp"

#include <boost/json/value.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "models/config.hpp"
#include "models/convert.hpp"
#include "json/utf8.hpp"
#include "models/db_wrapper.hpp"
#include "storage/cancel.hpp"
#include "storage/mapper.hpp"
#include "storage/record_json.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace models {

namespace {

using Reply = Project::Reply;

constexpr std::string_view kNameTaken = "User already has a project with this name.";
constexpr std::string_view kUniqueIndex = "idx_user_name";

// CREATE DATABASE and DROP DATABASE cannot run inside a transaction, so they run on handles of
// their own while the creating or removing transaction holds one of the registry's: a pool of
// their own, so that creates in flight never wait for a handle that another create holds.
std::shared_ptr<storage::Connection> registryAdmin;

// Creates of one owner take turns on this lock (transaction-scoped, on the server, so that
// several instances of the service sharing one registry take turns too). The first key is this
// registry's mark; the second the owner, folded to 32 bits (two owners that share a fold only
// wait for each other).
constexpr std::int64_t kLockClass = 0x7476;  // "tv"
std::int64_t OwnerLockKey(const boost::uuids::uuid& owner) {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : owner.data) h = (h ^ b) * 16777619u;
  return static_cast<std::int32_t>(h);
}

Reply Fail(std::string message) { return Reply{false, std::move(message), std::nullopt}; }

// A failed step: its detail on standard output and in the service log, its reason in the reply.
Reply FailStep(std::string_view what, const storage::Error& e) {
  utils::PrintLine(std::string(what) + ": " + e.Message());
  utils::Log(std::string(what) + ": " + e.Message());
  return Fail(std::string(what) + ". " + std::string(FailureReason(e)));
}

std::string UUIDText(const boost::uuids::uuid& u) { return u.is_nil() ? std::string() : boost::uuids::to_string(u); }

boost::uuids::uuid ParseOrNil(std::string_view text) {
  boost::uuids::uuid u{};
  if (!utils::ParseUUID(text, u)) return boost::uuids::uuid{};
  return u;
}

// PostgreSQL keeps microseconds: a time kept in the entry reads back the same.
json::Time NowMicros() {
  json::Time t = json::Time::Now();
  t.nanos -= t.nanos % 1000;
  return t;
}

storage::Result<void> RegistryOpen() {
  if (!ProjectDB || !registryAdmin) return storage::Error("the project registry is not open", storage::Error::Code::kConnection);
  return {};
}

// The name check of Validate, inside the creating transaction once the owner's turn is taken.
storage::Result<void> LockOwnerAndCheckName(storage::Executor& tx, const Project& p) {
  if (!tx.IsSQLite()) {
    auto locked = tx.Exec("SELECT pg_advisory_xact_lock(CAST(? AS integer), CAST(? AS integer))",
                          {kLockClass, OwnerLockKey(p.User())});
    if (!locked.ok()) return locked;
  }
  Project found;
  auto err = storage::First(tx, found, storage::Where{{"user_uuid", p.UserUUID}, {"name", p.Name}});
  if (err.ok()) return storage::Error(std::string(kNameTaken), storage::Error::Code::kConflict);
  if (!err.error().IsNotFound()) return err;
  return {};
}

// The row and the database together, or neither.
storage::Result<void> createProject(Project& p) {
  if (auto err = RegistryOpen(); !err.ok()) return err;
  try {
    auto tx = ProjectDB->Begin();
    if (!tx) return tx.error();
    if (auto err = LockOwnerAndCheckName(*tx, p); !err.ok()) return err;
    p.BeforeCreate();
    json::Time now = NowMicros();
    if (p.CreatedAt.IsZero()) p.CreatedAt = now;
    if (p.UpdatedAt.IsZero()) p.UpdatedAt = now;
    p.ID = 0;
    if (auto err = storage::Insert(*tx, p); !err.ok()) {
      // The unique index, where the registry has it, speaks for the same rule.
      if (err.error().IsConflict()) return storage::Error(std::string(kNameTaken), storage::Error::Code::kConflict);
      return err;
    }
    // The transaction's guard rolls the row back on every return below without a commit.
    if (auto err = registryAdmin->Exec(CreateDatabaseStatement(p.ProjectID())); !err.ok()) return err;
    if (auto err = tx->Commit(); !err.ok()) {
      (void)registryAdmin->Exec(DropDatabaseStatement(p.ProjectID()));
      return err;
    }
    return {};
  } catch (const std::exception& e) {
    return storage::Error(std::string("create interrupted: ") + e.what());
  }
}

// The database of a project that is filled before its registry row is written (an upload, a
// copy): made under a new project UUID, outside any transaction of the registry.
storage::Result<void> createDatabase(Project& p) {
  if (auto err = RegistryOpen(); !err.ok()) return err;
  p.BeforeCreate();
  try {
    return registryAdmin->Exec(CreateDatabaseStatement(p.ProjectID()));
  } catch (const std::exception& e) {
    return storage::Error(std::string("create interrupted: ") + e.what());
  }
}

void dropDatabase(const Project& p) {
  try {
    if (auto err = registryAdmin->Exec(DropDatabaseStatement(p.ProjectID())); !err.ok()) {
      utils::Log("Unable to drop the database of the unfinished project " + p.ProjectUUID + ": " + err.error().Message());
    }
  } catch (const std::exception& e) {
    utils::Log("Unable to drop the database of the unfinished project " + p.ProjectUUID + ": " + e.what());
  }
}

// The registry row of a project whose database is whole, the owner's name checked again under
// the owner's turn. Not written when the request was given up meanwhile (`cancel`): its client
// never hears of the project.
storage::Result<void> registerProject(Project& p, const std::atomic<bool>* cancel) {
  if (auto err = RegistryOpen(); !err.ok()) return err;
  try {
    auto tx = ProjectDB->Begin();
    if (!tx) return tx.error();
    if (auto err = LockOwnerAndCheckName(*tx, p); !err.ok()) return err;
    json::Time now = NowMicros();
    if (p.CreatedAt.IsZero()) p.CreatedAt = now;
    if (p.UpdatedAt.IsZero()) p.UpdatedAt = now;
    p.ID = 0;
    if (auto err = storage::Insert(*tx, p); !err.ok()) {
      if (err.error().IsConflict()) return storage::Error(std::string(kNameTaken), storage::Error::Code::kConflict);
      return err;
    }
    if (cancel != nullptr && cancel->load()) return storage::Error(std::string(storage::kInsertStopped));
    return tx->Commit();
  } catch (const std::exception& e) {
    return storage::Error(std::string("create interrupted: ") + e.what());
  }
}

storage::Result<void> removeProject(const Project& p) {
  if (auto err = RegistryOpen(); !err.ok()) return err;
  boost::uuids::uuid project{};
  if (!utils::ParseUUID(p.ProjectUUID, project) || project.is_nil()) {
    return storage::Error("the entry names no project", storage::Error::Code::kInvalid);
  }
  try {
    auto tx = ProjectDB->Begin();
    if (!tx) return tx.error();
    auto deleted = storage::Delete<Project>(*tx, storage::NonZeroWhere(p));
    if (!deleted) return deleted.error();
    // A database is dropped only for a row removed here: never one that the entry does not name.
    if (*deleted == 0) return storage::Error("no project of the registry matches", storage::Error::Code::kNotFound);
    if (auto err = registryAdmin->Exec(DropDatabaseStatement(project)); !err.ok()) return err;
    return tx->Commit();
  } catch (const std::exception& e) {
    return storage::Error(std::string("remove interrupted: ") + e.what());
  }
}

}  // namespace

const storage::Table<Project>& Project::Schema() {
  static const storage::Table<Project> table(std::string(TableName()), {
      {"id", &Project::ID, storage::kPrimaryKey | storage::kNoJSON},
      {"user_uuid", &Project::UserUUID, storage::kUuid | storage::kNoJSON},
      {"project_uuid", &Project::ProjectUUID, storage::kUuid},
      {"name", &Project::Name, 0},
      {"created_at", &Project::CreatedAt, 0},
      {"updated_at", &Project::UpdatedAt, storage::kNoJSON},
      {"shared_count", &Project::SharedCount, storage::kReadOnly},
  });
  return table;
}

void Project::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  storage::WriteJSONFields(w, *this);
  w.EndObject();
}

storage::Result<Project> Project::FromJSON(const boost::json::value& v) {
  auto p = storage::ReadJSONObject<Project>(v);
  if (!p) return p;
  if (!p->ProjectUUID.empty()) {
    boost::uuids::uuid u{};
    if (!utils::ParseUUID(p->ProjectUUID, u)) {
      return storage::Error("invalid UUID \"" + p->ProjectUUID + "\"", storage::Error::Code::kInvalid);
    }
    p->SetProject(u);
  }
  return p;
}

void Project::SetUser(const boost::uuids::uuid& u) { UserUUID = UUIDText(u); }
void Project::SetProject(const boost::uuids::uuid& u) { ProjectUUID = UUIDText(u); }
boost::uuids::uuid Project::User() const { return ParseOrNil(UserUUID); }
boost::uuids::uuid Project::ProjectID() const { return ParseOrNil(ProjectUUID); }

void Project::BeforeCreate() {
  static thread_local boost::uuids::random_generator generate;
  SetProject(generate());
}

void Project::Reply::WriteJSON(json::Writer& w) const {
  // A map: keys in ascending order; the entry inside keeps its fields' order.
  w.BeginObject();
  w.Key("message");
  w.String(message);
  if (project) {
    w.Key("project");
    project->WriteJSON(w);
  }
  w.Key("status");
  w.Bool(status);
  w.EndObject();
}

std::string_view ProjectNameProblem(std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++chars) {
    if (chars == kMaxProjectNameLength) return "Project name is too long (at most 255 characters).";
    std::size_t n = json::Utf8SequenceLength(p + i, name.size() - i);
    if (n == 0) return "Project name is not valid UTF-8 text.";
    // C1 controls are the two-byte sequences C2 80..C2 9F.
    if (p[i] < 0x20 || p[i] == 0x7F || (p[i] == 0xC2 && p[i + 1] <= 0x9F)) {
      return "Project name must not contain control characters.";
    }
    i += n;
  }
  return {};
}

std::string_view FailureReason(const storage::Error& e) {
  // PostgreSQL's object_in_use: a database someone is connected to cannot be dropped.
  if (e.Message().find("(SQLSTATE 55006)") != std::string::npos) {
    return "The project is open in a live session; close it there and retry.";
  }
  return "A server error occurred; please retry later.";
}

Reply Project::Validate(bool createMode) const {
  if (User().is_nil()) return Fail("User undefined.");
  if (createMode && Name.empty()) return Fail("Project name is missing.");
  // Before any database work: a name the registry cannot hold is the caller's to mend.
  if (createMode) {
    if (std::string_view why = ProjectNameProblem(Name); !why.empty()) return Fail(std::string(why));
  }
  if (!RegistryOpen().ok()) return Fail("Connection error. Please retry");
  Project probe;
  probe.UserUUID = UserUUID;
  probe.Name = Name;
  Project found;
  auto err = storage::First(*ProjectDB, found, storage::NonZeroWhere(probe));
  if (!err.ok() && !err.error().IsNotFound()) return Fail("Connection error. Please retry");
  if (createMode && err.ok()) return Fail(std::string(kNameTaken));
  return Reply{true, "Requirement passed", std::nullopt};
}

Reply Project::Create() {
  if (Reply v = Validate(true); !v.status) return v;
  if (auto err = createProject(*this); !err.ok()) {
    // Another request of the same owner made a project of this name since the check above.
    if (err.error().IsConflict()) return Fail(std::string(kNameTaken));
    return FailStep("Failed to create project", err.error());
  }
  return Reply{true, "Project has been created.", *this};
}

Reply Project::Remove() {
  if (Reply v = Validate(false); !v.status) return v;
  if (auto err = removeProject(*this); !err.ok()) return FailStep("Failed to remove project", err.error());
  return Reply{true, "Project has been removed.", *this};
}

Reply Project::CreateFilled(const std::function<storage::Result<void>(const std::string&)>& fill,
                           const std::atomic<bool>* cancel, storage::Result<void>& filled) {
  filled = {};
  if (Reply v = Validate(true); !v.status) return v;
  // The database is made and filled first, its registry row written once it is whole: a process
  // killed half way leaves no row naming an unfinished project.
  if (auto err = createDatabase(*this); !err.ok()) return FailStep("Failed to create project", err.error());
  {
    // Only the filling stops with its client, its writes too (the database is dropped whole):
    // the drop below must run to its end.
    storage::CancelScope stop(cancel, /*writes=*/true);
    filled = fill(ProjectUUID);
  }
  if (!filled.ok()) {
    dropDatabase(*this);
    return Fail("");
  }
  if (auto err = registerProject(*this, cancel); !err.ok()) {
    dropDatabase(*this);
    if (err.error().IsConflict()) return Fail(std::string(kNameTaken));
    return FailStep("Failed to create project", err.error());
  }
  return Reply{true, "Project has been created.", *this};
}

Reply Project::CopyFrom(const boost::uuids::uuid& origin, const std::atomic<bool>* cancel) {
  if (Reply v = Validate(true); !v.status) return v;
  Project from;
  from.SetProject(origin);
  if (origin.is_nil() || !from.FindAndComplete()) return Fail("Original project not found.");
  storage::Result<void> copied;
  Reply made = CreateFilled(
      [&](const std::string& uuid) { return ConvertProjectToProject(boost::uuids::to_string(origin), uuid); },
      cancel, copied);
  if (!copied.ok()) return FailStep("Failed to copy project to new destination", copied.error());
  return made;
}

bool Project::FindAndComplete() const {
  if (!RegistryOpen().ok()) return false;
  storage::Where where = storage::NonZeroWhere(*this);
  // An entry without any field would match whatever row comes first.
  if (where.Empty()) return false;
  Project found;
  return storage::First(*ProjectDB, found, where).ok();
}

Reply Project::CreateFromJSON(const TolvaneProject& snapshot, const std::atomic<bool>* cancel) {
  // The project's database is closed before a failed import drops it: a database with open
  // connections cannot be dropped.
  bool opened_db = false;
  storage::Result<void> persisted;
  Reply made = CreateFilled(
      [&](const std::string& uuid) -> storage::Result<void> {
        DBWrapper db = NewDBWrapper(std::string(kDriverPostgres));
        if (auto opened = db.Open(Name, uuid); !opened.ok()) {
          utils::Log("Unable to open database " + uuid + ": " + opened.error().Message());
          (void)db.Close();
          return opened;
        }
        opened_db = true;
        auto stored = snapshot.Persist(*db.DB(), /*stoppable=*/true);
        if (!stored.ok()) utils::Log("Unable to persist json into " + uuid + ": " + stored.error().Message());
        (void)db.Close();
        return stored;
      },
      cancel, persisted);
  if (!persisted.ok()) return Fail(opened_db ? "Unable to persist json" : "Unable to open database");
  if (!made.status) return made;
  made.message = "Project json persisted successfully.";
  return made;
}

storage::Result<std::vector<Project>> ProjectsOfUser(const boost::uuids::uuid& owner) {
  if (auto err = RegistryOpen(); !err.ok()) return err.error();
  if (owner.is_nil()) return std::vector<Project>{};
  return storage::Find<Project>(*ProjectDB, storage::Where{{"user_uuid", boost::uuids::to_string(owner)}},
                                "\"id\"");
}

std::string CreateDatabaseStatement(const boost::uuids::uuid& project) {
  return "CREATE DATABASE " + storage::QuoteIdent(boost::uuids::to_string(project));
}

std::string DropDatabaseStatement(const boost::uuids::uuid& project) {
  return "DROP DATABASE " + storage::QuoteIdent(boost::uuids::to_string(project));
}

namespace {

// The table from the record, and the unique index where the rows allow it; concurrent starts of
// the service on one registry take turns.
void MigrateRegistry(storage::Connection& db) {
  auto tx = db.Begin();
  if (!tx) {
    utils::Log("Project registry: " + tx.error().Message());
    return;
  }
  if (auto err = tx->Exec("SELECT pg_advisory_xact_lock(CAST(? AS integer), 0)", {kLockClass}); !err.ok()) {
    utils::Log("Project registry: " + err.error().Message());
    return;
  }
  if (auto err = storage::Migrate<Project>(*tx); !err.ok()) {
    utils::Log("Project registry: the table could not be brought up to date: " + err.error().Message());
    return;
  }
  auto have = tx->Query(
      "SELECT 1 FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ? AND indexname = ?",
      {std::string(Project::TableName()), std::string(kUniqueIndex)});
  if (have && have->Empty()) {
    // A failed statement ends a transaction; the savepoint keeps the table's migration.
    (void)tx->Exec("SAVEPOINT unique_index");
    auto made = tx->Exec("CREATE UNIQUE INDEX " + std::string(kUniqueIndex) + " ON " +
                         storage::QuoteIdent(Project::TableName()) + " (user_uuid, name)");
    if (!made.ok()) {
      (void)tx->Exec("ROLLBACK TO SAVEPOINT unique_index");
      utils::Log("Project registry: the unique index " + std::string(kUniqueIndex) +
                 " over (user_uuid, name) could not be made (" + made.error().Message() +
                 "); an owner's project names are kept distinct by the check made when a project is created.");
    }
  }
  if (auto err = tx->Commit(); !err.ok()) utils::Log("Project registry: " + err.error().Message());
}

}  // namespace

storage::Result<void> OpenRegistry(std::string_view dbName) {
  auto db = storage::OpenPostgres(dbConnectionString(dbName), 8);
  if (!db) return db.error();
  auto admin = storage::OpenPostgres(dbConnectionString(dbName), 4);
  if (!admin) return admin.error();
  MigrateRegistry(**db);
  ProjectDB = std::move(*db);
  registryAdmin = std::move(*admin);
  return {};
}

void CloseRegistry() {
  if (ProjectDB) (void)ProjectDB->Close();
  if (registryAdmin) (void)registryAdmin->Close();
  ProjectDB.reset();
  registryAdmin.reset();
}

void OpenProjectRegistry() {
  if (utils::IsLocal()) return;
  std::string name = utils::GetEnvVar("PROJECTDB", true);
  if (!HasPostgresSettings()) {
    utils::PrintLine("PostgreSQL settings are not loaded");
    std::exit(1);
  }
  if (auto err = OpenRegistry(name); !err.ok()) {
    utils::PrintLine(err.error().Message());
    std::exit(1);
  }
}

}  // namespace models
