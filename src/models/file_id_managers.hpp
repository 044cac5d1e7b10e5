#pragma once
// The identifier counters of the project files this process has open: every connection on one
// file allocates from the same counters, so that an identifier handed to one connection is
// never handed to another (which would store over the first one's record). A file's counters
// live while any connection holds them.
#include <memory>
#include <string>

#include "models/id_manager.hpp"
#include "storage/connection.hpp"

namespace models {

// The counters of the SQLite file at `path`, which `db` has just opened: those of another
// connection on the same file (raised to what the file now stores), else new ones seeded from
// `db`. The file is known by its device and inode, whatever path names it. A file that cannot
// be looked at gets counters of its own. Prints the values as NewIDManager does.
std::shared_ptr<IDManager> FileIDManager(const std::string& path, storage::Executor& db);

}  // namespace models
