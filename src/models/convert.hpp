#pragma once
// Whole-project conversions between project files (SQLite) and cloud project databases
// (PostgreSQL, one database per project, named by the project's UUID), and the JSON exports of
// a cloud project. Every call opens its own database handles and closes them before it returns.
#include <boost/uuid/uuid.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "models/db_wrapper.hpp"
#include "models/snapshot.hpp"
#include "storage/result.hpp"

namespace models {

// Copies the snapshot of the source's open database into the target's, one list at a time in
// one transaction of the target. A source list that cannot be read fails the copy (nothing is
// stored) rather than producing a copy without it.
storage::Result<void> convert(DBWrapper& source, DBWrapper& target);

// The project file at filePath into the database of the cloud project projectUUID (upload). The
// file is taken to come from a client: it is opened with the engine's settings for databases of
// unknown origin (its triggers do not run, its schema may call no function with side effects)
// and refused when the integrity check finds it damaged or one of its record tables is no table;
// it must exist. Its statements stop when the calling thread's request is given up and once they
// have taken TOLVANE_UNTRUSTED_FILE_TIMEOUT. None of the conversions throws: a refusal of the
// memory budget is their failure.
storage::Result<void> ConvertFileToProject(std::string_view filePath, std::string_view projectUUID);
// The cloud project's database into a project file at filePath, created when missing (download).
storage::Result<void> ConvertProjectToFile(std::string_view projectUUID, std::string_view filePath);
// One cloud project's database into another's (copy).
storage::Result<void> ConvertProjectToProject(std::string_view fromUUID, std::string_view toUUID);

// The snapshot (or report document) of a cloud project, or none and the message
// "Unable to open source POSTGRES db." when its database does not open. The project is named
// by its UUID: the registry entry's project UUID.
std::pair<std::optional<TolvaneProject>, std::string> ConvertProjectToJSON(
    const boost::uuids::uuid& projectUUID);
std::pair<std::optional<TolvaneProjectWithReportData>, std::string> ConvertProjectToReportJSON(
    const boost::uuids::uuid& projectUUID);

}  // namespace models
