#pragma once
// The handle of one project database: a SQLite project file (local mode, project files of the
// conversions) or the PostgreSQL database of one cloud project. It has no lock of its own: it
// belongs to the thread that serves its connection, and a close from another thread must be
// serialised with that use by the caller.
#include <boost/uuid/uuid.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "models/config.hpp"
#include "storage/connection.hpp"
#include "storage/result.hpp"

namespace models {

inline constexpr std::string_view kStatusOpen = "open";
inline constexpr std::string_view kStatusClose = "close";
inline constexpr std::string_view kStatusFailure = "failure";

class DBWrapper {
 public:
  // SQLite: the file path of the last successful open; PostgreSQL: the name the caller gave
  // (shown to clients, never used to connect). Empty after a successful close.
  std::string Name;
  // PostgreSQL: the project UUID of the last successful open (nil when the project identifier
  // was no UUID). SQLite: always nil. Nil after a successful close.
  boost::uuids::uuid UUID{};
  // "close", "open" or "failure".
  std::string Status{kStatusClose};
  // "postgres" or "sqlite3"; any other value is replaced by defaultDBDriver at the next open.
  std::string Driver;
  // The connected user's right on the project; kept by the user environment, not used here.
  std::string Access;

  // Closes whatever is held, connects (SQLite: the file at `name`, created when missing;
  // PostgreSQL: the database named `projectID`), migrates the fourteen tables, repairs known
  // inconsistencies, recreates the six views and adds the read indexes that are missing, all in
  // one transaction: an open that fails changes nothing. A refused connection leaves the wrapper in "failure"; a failing repair or
  // view closes it again. A failing migration is rolled back and otherwise ignored.
  // A SQLite file in which one of the project's record tables exists as anything but a table (a
  // view, a virtual table) is refused before anything of it is read or written; so is a file the
  // process may only read.
  storage::Result<void> Open(std::string_view name, std::string_view projectID);

  // Opens the SQLite project file at `name` as Open does, but only a file that exists and holds
  // at least one of the project's tables: a missing file is not created, and a database of
  // another program is refused untouched.
  storage::Result<void> OpenProjectFile(std::string_view name);

  // The same steps after the connection, on one the caller made (its engine sets Driver).
  storage::Result<void> OpenOn(std::shared_ptr<storage::Connection> conn, std::string_view name,
                               std::string_view projectID);

  // True exactly when the project is a SQLite file: the queries choose their dialect by it.
  bool IsOffline() const { return Driver == kDriverSQLite; }

  // The handle of the open database; null when none is open.
  const std::shared_ptr<storage::Connection>& DB() const { return db_; }

  // Releases the database. Without a handle: nothing to do. A pool that does not close leaves
  // "failure" and keeps the handle, so that a later close tries again.
  storage::Result<void> Close();

 private:
  enum class Need { kAny, kProjectFile };
  storage::Result<void> open(std::string_view name, std::string_view projectID, Need need);
  storage::Result<void> prepare(std::string_view name, std::string_view projectID, Need need);
  storage::Result<void> migrateRepairAndView();
  storage::Result<void> createViews(storage::Executor& tx);
  storage::Result<void> createIndexes(storage::Executor& tx);

  std::shared_ptr<storage::Connection> db_;
  // A connection attempt was made and not yet released by Close: true also after a refused
  // attempt (which leaves no usable handle), so that Close returns the wrapper to "close".
  bool attempt_held_ = false;
};

DBWrapper NewDBWrapper(std::string dbDriver);

}  // namespace models
