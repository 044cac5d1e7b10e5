#pragma once
// The project registry of cloud mode: one row of "projects" in the registry database per project,
// plus a PostgreSQL database of the project's own, named by its UUID. A row and its database
// are made together and removed together.
#include <atomic>
#include <boost/json/fwd.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/time.hpp"
#include "json/writer.hpp"
#include "models/snapshot.hpp"
#include "storage/mapper.hpp"
#include "storage/result.hpp"

namespace models {

// A registry entry. The UUIDs are kept as canonical lower-case text, empty for the nil UUID
// (a field left out of conditions, like every zero field).
struct Project {
  std::int64_t ID = 0;
  std::string UserUUID;     // the owner
  std::string ProjectUUID;  // also the name of the project's own database
  std::string Name;
  json::Time CreatedAt;
  json::Time UpdatedAt;
  // Never written and no column of the table: it carries a value only when a row read has a
  // column of that name.
  std::int64_t SharedCount = 0;

  static std::string_view TableName() { return "projects"; }
  static const storage::Table<Project>& Schema();

  // {"project_uuid", "name", "created_at", "shared_count"}: the owner, the row identifier and
  // the update time are never in JSON.
  void WriteJSON(json::Writer& w) const;
  // Strict reading of that form; a "project_uuid" that is no UUID text is refused.
  static storage::Result<Project> FromJSON(const boost::json::value& v);

  void SetUser(const boost::uuids::uuid& u);
  void SetProject(const boost::uuids::uuid& u);
  // The nil UUID when the field is empty or no UUID text.
  boost::uuids::uuid User() const;
  boost::uuids::uuid ProjectID() const;

  // Sets a new random version-4 project UUID, replacing any value given. Runs before every insert.
  void BeforeCreate();

  struct Reply;
  // Whether the entry may be used: an owner, and in create mode a name that the owner does not
  // use yet. Its "status" is the outcome.
  Reply Validate(bool createMode) const;
  // The row and the project's database, both or neither.
  Reply Create();
  // The rows matching the entry's non-zero fields and the database named by its project UUID,
  // both or neither.
  Reply Remove();
  // A new project (this entry: owner and name) holding a copy of the project `origin`. The copy
  // stops once `cancel` becomes true (its client left); a copy that fails or stops leaves no
  // project behind.
  Reply CopyFrom(const boost::uuids::uuid& origin, const std::atomic<bool>* cancel = nullptr);
  // A new project (this entry: owner and name) whose database `fill` fills, given the new
  // project UUID. The database is made and filled before the registry row is written, so that
  // the registry never names a project whose filling has not ended (a process killed half way
  // leaves at most a database that no row names). The filling stops once `cancel` becomes true
  // (its client left), and then as when it fails (its outcome in `filled`; the reply's message
  // is empty then, for the caller to word), nothing is left: no row, no database. A client that
  // left by the time the row would be written gets no project either.
  Reply CreateFilled(const std::function<storage::Result<void>(const std::string&)>& fill,
                     const std::atomic<bool>* cancel, storage::Result<void>& filled);
  // Whether a row matches the entry's non-zero fields. The entry is not filled from it.
  bool FindAndComplete() const;
  // A new project (this entry) holding the snapshot.
  // A new project (this entry) holding the snapshot; made as CreateFilled makes it, so an
  // import stopped by `cancel` (or failed) leaves nothing.
  Reply CreateFromJSON(const TolvaneProject& snapshot, const std::atomic<bool>* cancel = nullptr);
};

// The reply map of the registry operations: {"message", "project" (on success), "status"}.
struct Project::Reply {
  bool status = false;
  std::string message;
  std::optional<Project> project;

  void WriteJSON(json::Writer& w) const;
};

// The most characters (Unicode code points) of a project name. The registry's unique index
// over owner and name holds the name whole, and PostgreSQL refuses an index row past about
// 2.7 kB; 255 characters of at most four bytes each stay well below that, and no person names a
// project at greater length.
inline constexpr std::size_t kMaxProjectNameLength = 255;

// The message refusing a name that is longer than kMaxProjectNameLength, not UTF-8, or holds a
// control character (U+0000..U+001F, U+007F..U+009F); empty for a name that may be used. Names
// are refused, not mended: a name changed behind the user's back could be another project's.
std::string_view ProjectNameProblem(std::string_view name);

// What a reply says of a failed database step; the step's own text (the engine's wording, the
// server's host and port) is for the service log only.
std::string_view FailureReason(const storage::Error& e);

// The owner's projects, oldest first.
storage::Result<std::vector<Project>> ProjectsOfUser(const boost::uuids::uuid& owner);

// Opens the registry database of that name on the PostgreSQL server of the installed settings,
// brings its "projects" table up to date and makes it ProjectDB. The unique index
// "idx_user_name" over (user_uuid, name) is made on a registry without it; a registry that
// already holds two projects of one name for one owner keeps working without it (logged once),
// since the creating transaction checks the name itself. A failing table migration is logged
// and otherwise ignored; only a database that cannot be opened is an error.
storage::Result<void> OpenRegistry(std::string_view dbName);
// Releases the registry (tests).
void CloseRegistry();

// Start-up, cloud mode: reads PROJECTDB (required) and opens the registry; a registry that cannot
// be opened prints the error and ends the process with status 1. Does nothing in local mode.
void OpenProjectRegistry();

// "CREATE DATABASE" / "DROP DATABASE" of a project, the name being the UUID's canonical text,
// quoted as an identifier. Exposed for tests.
std::string CreateDatabaseStatement(const boost::uuids::uuid& project);
std::string DropDatabaseStatement(const boost::uuids::uuid& project);

}  // namespace models
