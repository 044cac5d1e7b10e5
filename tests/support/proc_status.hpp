#pragma once
// What the kernel says of a process (its memory, the files it holds open or locked), for the
// tests and benchmarks that watch it.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testdb {

// A kilobyte field of /proc/<pid>/status ("VmRSS:", "VmHWM:"), -1 when it cannot be read.
inline long StatusKB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// Whether the process holds a POSIX record lock (as SQLite takes them on its files) on the file
// at `path`: /proc/locks names each holder's pid, and the file by device and inode. Locks that
// are only waited for ("->") do not count.
inline bool HoldsFileLock(pid_t pid, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, holder, which;
    if (!(fields >> id >> kind) || kind == "->") continue;
    if (fields >> mode >> access >> holder >> which && holder == std::to_string(pid) && which == file) return true;
  }
  return false;
}

// The process's open descriptors of the file `path`, or of files under it when it is a
// directory (given as the process sees it), also of such a file removed already
// ("... (deleted)"): a read of a file that is gone still holds it open.
inline int OpenFilesAt(pid_t pid, const std::string& path) {
  std::error_code ec;
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (link_ec || target.rfind(path, 0) != 0) continue;
    const std::string rest = target.substr(path.size());
    if (rest.empty() || rest[0] == '/' || rest == " (deleted)") ++n;
  }
  return n;
}

}  // namespace testdb
