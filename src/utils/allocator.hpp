#pragma once

#include <optional>
#include <string>

namespace utils {

// Keeps freed heap memory in the process instead of handing it back to the kernel after every
// large request. A GraphQL request with a thousand input objects allocates about a megabyte;
// with glibc's default trimming that memory is returned and faulted in again on the next
// request, which costs more than the request's own work on virtual machines.
void TuneAllocator();

// Loading or exporting a large project fills tens of megabytes of fresh heap at once. Faulted
// in 4 KiB at a time, that costs more than the work itself on virtual machines (a project of
// 100,000 highlights: about a third of an export). glibc backs its heap with transparent huge
// pages only when a tunable says so, and reads tunables once at process start, so the process
// executes itself again with "glibc.malloc.hugetlb=1" added to GLIBC_TUNABLES. Call it first
// thing in main, before any thread or output. It returns without doing anything when the
// tunable is set already (whatever its value) or the kernel offers no transparent huge pages,
// and returns with the environment set when executing again fails.
void UseHugePages(char** argv);

// The GLIBC_TUNABLES value that adds the huge-page tunable to `current` (null when unset);
// nullopt when `current` names that tunable already.
std::optional<std::string> TunablesWithHugePages(const char* current);

}  // namespace utils
