// The heap of the service (and of the benchmarks that measure it) is jemalloc's, with these
// settings compiled in: jemalloc reads this symbol once, before main, and nothing in the
// environment is needed.
//
// Why not glibc's heap: a GraphQL request with a thousand input objects allocates about a
// megabyte, and loading or exporting a large project fills tens of megabytes at once. glibc
// hands large blocks back to the kernel at every free and faults them in again 4 KiB at a time
// on the next request, which costs several times the request's own work on virtual machines.
//
// no thp:always    the heap stays on ordinary pages: on huge pages each of a thousand idle
//                  connections rounds its memory up (1,000 idle connections: 54 MB instead of
//                  37 MB); the work that does need them (a whole project at once) asks for them
//                  itself (utils::HugePageScope);
// dirty_decay_ms   freed pages stay for reuse a few seconds (the default, spelt out) before
//                  they go back to the kernel, so an idle service still shrinks;
// oversize_threshold:0  blocks of 8 MiB and more (a large request's text, a project's JSON)
//                  are kept like the others, not handed back at every free;
// narenas:8, per-thread caches on  the process has a bounded number of threads whatever the
//                  number of connections (I/O threads, session threads, at most max_workers
//                  handler workers), so each
//                  thread's small cache costs little (10,000 idle WebSockets: 84 MiB resident,
//                  13 threads), and small allocations of a request take no arena lock; with
//                  caches off those locks were where several threads met on every message;
// no background_thread: jemalloc starts no thread of its own (the process's threads are all
//                  ours and all joined at exit); the server's heap tick does what its thread
//                  would, handing back pages of arenas that went quiet after a burst.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "dirty_decay_ms:10000,oversize_threshold:0,narenas:8,background_thread:false";
}
