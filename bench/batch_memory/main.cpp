// bench_batch_memory [--remove N] [--create N] [--runs R] [--binary PATH] [--dir DIR]
//
// What one large batch message costs the local service: a fresh service per run opens a new
// project, then gets one `memoBatchRemove` of N `{id: 1}` items and/or one
// `memoBatchCreateOrUpdate` of N memos with every field given. Prints the message's size, the
// growth of the service's peak resident memory (VmHWM) over its state just before the message,
// that growth as a multiple of the message, the time to the reply, and the reply's size and
// hash (so that two binaries can be checked to answer byte for byte the same).
//
// The service is started with TOLVANE_MAX_LIST_ITEMS, TOLVANE_MAX_DOCUMENT_NODES and
// TOLVANE_MAX_MESSAGE_BYTES raised to take the batch, unless the environment already sets them.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_common.hpp"
#include "net/client/client.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string RemoveRequest(std::size_t n) {
  std::string s = "mutation { memoBatchRemove(memos: [";
  s.reserve(s.size() + n * 9 + 64);
  for (std::size_t i = 0; i < n; ++i) s += "{id: 1},";
  s += "]) { memos { id } sourceIds questionIds } }";
  return s;
}

// Identifiers of their own (so that each is a create), the texts a client typically sends.
std::string CreateRequest(std::size_t n) {
  std::string s = "mutation { memoBatchCreateOrUpdate(memos: [";
  s.reserve(s.size() + n * 100 + 64);
  for (std::size_t i = 0; i < n; ++i) {
    s += "{id: " + std::to_string(i + 1) + ", author: \"ann\", content: \"a memo\", questionId: 1, sourceId: ";
    s += std::to_string(i % 50 + 1) + ", start: " + std::to_string(i * 10) +
         ", length: 5, timestamp: \"2024-05-01T10:20:30Z\"},";
  }
  s += "]) { memos { id author content questionId sourceId start length } sourceIds questionIds } }";
  return s;
}

std::uint64_t Fnv(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

bool Run(const std::string& binary, const fs::path& work, const char* name, const std::string& query, int run) {
  fs::path dir = work / (std::string(name) + std::to_string(run));
  fs::create_directories(dir);
  bench::LocalService service(binary, dir.string());
  const pid_t pid = service.Pid();
  net::WsClient ws;
  std::string reply;
  if (auto c = ws.Connect("127.0.0.1", service.Port(), "/"); !c.ok()) {
    std::printf("%s: connect: %s\n", name, c.error().Message().c_str());
    return false;
  }
  const std::string open = "mutation { dbOpen(name: \"" + (dir / "p.tvn").string() + "\", uuid: \"\") { status } }";
  if (!ws.WriteText(bench::Frame("o", open)).ok() || !ws.Read(reply).ok()) {
    std::printf("%s: open failed\n", name);
    return false;
  }
  std::string frame = bench::Frame("b", query);
  // The peak so far is the start and the open; measured from here on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = bench::StatusKB(pid, "VmRSS:");
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  auto t0 = Clock::now();
  if (auto sent = ws.WriteText(frame); !sent.ok()) {
    std::printf("%s: send: %s\n", name, sent.error().Message().c_str());
    return false;
  }
  if (auto read = ws.Read(reply, nullptr, std::chrono::minutes(10)); !read.ok()) {
    std::printf("%s: read: %s\n", name, read.error().Message().c_str());
    return false;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const long peak = bench::StatusKB(pid, "VmHWM:");
  const double mb = static_cast<double>(frame.size()) / 1e6;
  const double grown = static_cast<double>(peak - before) / 1e3;
  std::printf("%-7s run %d  message %7.1f MB  peak growth %7.1f MB  %5.1fx message  %6.2f s  reply %zu B  fnv %016llx\n",
              name, run, mb, grown, grown / mb, s, reply.size(), static_cast<unsigned long long>(Fnv(reply)));
  if (reply.size() < 400) std::printf("        reply: %s\n", reply.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t remove = 3500000, create = 600000;
  int runs = 1;
  std::string binary = bench::BinaryPath(TOLVANE_BINARY_PATH);
  std::string dir = fs::temp_directory_path().string();
  for (bench::Args a(argc, argv); a.Next();) {
    if (a.Is("--remove")) remove = std::stoul(a.Value());
    else if (a.Is("--create")) create = std::stoul(a.Value());
    else if (a.Is("--runs")) runs = std::stoi(a.Value());
    else if (a.Is("--binary")) binary = a.Value();
    else if (a.Is("--dir")) dir = a.Value();
    else {
      std::fprintf(stderr, "usage: bench_batch_memory [--remove N] [--create N] [--runs R] [--binary PATH] [--dir DIR]\n");
      return 2;
    }
  }
  const std::size_t most = std::max(remove, create);
  setenv("TOLVANE_MAX_LIST_ITEMS", std::to_string(most + 1).c_str(), 0);
  setenv("TOLVANE_MAX_DOCUMENT_NODES", std::to_string(most * 20 + 100).c_str(), 0);
  setenv("TOLVANE_MAX_MESSAGE_BYTES", std::to_string(std::max<std::size_t>(most * 160, 64 << 20)).c_str(), 0);
  fs::path work = fs::path(dir) / ("tolvane-batch-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::string removal = remove ? RemoveRequest(remove) : std::string();
  const std::string creation = create ? CreateRequest(create) : std::string();
  bool ok = true;
  for (int run = 1; run <= runs && ok; ++run) {
    if (remove) ok = Run(binary, work, "remove", removal, run) && ok;
    if (create) ok = Run(binary, work, "create", creation, run) && ok;
  }
  fs::remove_all(work);
  return ok ? 0 : 1;
}
