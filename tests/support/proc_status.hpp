#pragma once
// What the kernel says of a process's memory, for the tests and benchmarks that watch it.
#include <sys/types.h>

#include <cstring>
#include <fstream>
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

}  // namespace testdb
