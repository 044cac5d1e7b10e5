/*
 * Keeps a process-wide map from a file's device and inode to weak references to its counters, so
 * that connections on the same SQLite file share one IDManager. Dead entries are pruned under the
 * mutex on every lookup.
 */
#include "models/file_id_managers.hpp"
#include "utils/log.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

namespace models {

namespace {

using FileKey = std::pair<dev_t, ino_t>;

struct Table {
  std::mutex mu;
  std::map<FileKey, std::weak_ptr<IDManager>> open;
};

Table& OpenFiles() {
  static Table* t = new Table;  // never destroyed: connections may close during exit
  return *t;
}

}  // namespace

std::shared_ptr<IDManager> FileIDManager(const std::string& path, storage::Executor& db) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NewIDManager(db);
  const FileKey key{st.st_dev, st.st_ino};

  Table& t = OpenFiles();
  std::lock_guard lock(t.mu);
  for (auto it = t.open.begin(); it != t.open.end();) {
    it = it->second.expired() ? t.open.erase(it) : std::next(it);
  }
  if (auto it = t.open.find(key); it != t.open.end()) {
    // A live entry is first raised per kind to what this connection now reads. Reseed errors are
    // ignored, which leaves those counters as they were.
    if (std::shared_ptr<IDManager> shared = it->second.lock()) {
      // Rows another process stored since the counters were seeded are passed by too.
      for (std::size_t i = 0; i < kIDKindCount; ++i) (void)shared->Reseed(static_cast<IDKind>(i), db);
      utils::PrintLine(shared->ToString());
      return shared;
    }
  }
  std::shared_ptr<IDManager> fresh = NewIDManager(db);
  t.open[key] = fresh;
  return fresh;
}

}  // namespace models
