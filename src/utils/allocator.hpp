#pragma once

namespace utils {

// Keeps freed heap memory in the process instead of handing it back to the kernel after every
// large request. A GraphQL request with a thousand input objects allocates about a megabyte;
// with glibc's default trimming that memory is returned and faulted in again on the next
// request, which costs more than the request's own work on virtual machines.
void TuneAllocator();

}  // namespace utils
