#include "utils/allocator.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace utils {

void TuneAllocator() {
  mallopt(M_TOP_PAD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Large blocks from mmap are returned at every free: serve them from the heap instead.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

std::optional<std::string> TunablesWithHugePages(const char* current) {
  constexpr std::string_view kTunable = "glibc.malloc.hugetlb";
  std::string tunables = current ? current : "";
  if (tunables.find(kTunable) != std::string::npos) return std::nullopt;
  if (!tunables.empty()) tunables += ':';
  tunables += kTunable;
  tunables += "=1";
  return tunables;
}

void UseHugePages(char** argv) {
  // Set already, by us before the exec or by whoever started the process: never loop.
  auto tunables = TunablesWithHugePages(std::getenv("GLIBC_TUNABLES"));
  if (!tunables) return;
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  if (!std::getline(mode, line) || line.find("[never]") != std::string::npos) return;
  if (setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0) return;
  // The program's own path, not /proc/self/exe: the process keeps its name.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || !argv || !argv[0]) return;
  self[n] = '\0';
  execv(self, argv);
}

}  // namespace utils
