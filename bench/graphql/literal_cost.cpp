// bench_graphql_literals [--items N,N,...] [--shape id|memo]
//
// What the values of one large literal cost: for each N, a child process runs one mutation
// whose argument is a list of N input objects, shaped as a client removes memos ("id": `{id: 1}`)
// or creates them ("memo": every field given), through parse, validation, coercion and a
// resolver that reads every item and gives the list back, as the service's batch mutations do.
// Prints the text's size, the growth of the child's peak resident memory over its state before
// the request (the text itself included), that growth as a multiple of the text, and the time.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "graphql/graphql.hpp"

namespace {

using namespace graphql;

long StatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

std::shared_ptr<const Schema> BuildTheSchema() {
  auto input = NewInputObject("MemoInput");
  for (const char* n : {"id", "questionId", "sourceId", "start", "length"}) input->AddInputField({.name = n, .type = Int()});
  for (const char* n : {"author", "content"}) input->AddInputField({.name = n, .type = String()});
  input->AddInputField({.name = "timestamp", .type = DateTime()});
  auto memo = NewObject("Memo");
  for (const char* n : {"id", "questionId", "sourceId", "start", "length"}) memo->AddField({.name = n, .type = Int()});
  for (const char* n : {"author", "content"}) memo->AddField({.name = n, .type = String()});
  memo->AddField({.name = "timestamp", .type = DateTime()});
  auto q = NewObject("Query");
  q->AddField({.name = "ok", .type = Int(), .resolve = [](const ResolveParams&) -> Result { return Value(1); }});
  auto m = NewObject("Mutation");
  m->AddField({.name = "memoBatch",
               .type = ListOf(memo),
               .args = {{.name = "memos", .type = ListOf(input)}},
               .resolve = [](const ResolveParams& p) -> Result {
                 const Value* items = p.args.count("memos") ? &p.args.find("memos")->second : nullptr;
                 if (!items) return Value();
                 // One item at a time, as the service's batches read them.
                 std::int64_t sum = 0;
                 for (std::size_t i = 0; i < items->ListSize(); ++i) {
                   Value it = items->ListItem(i);
                   if (const Value* id = it.Find("id")) sum += id->AsInt();
                 }
                 if (sum < 0) return Result::Error("negative");
                 return *items;
               }});
  return BuildSchema({.query = q, .mutation = m}).schema;
}

std::string Request(std::size_t n, bool memo) {
  std::string s = "mutation { memoBatch(memos: [";
  for (std::size_t i = 0; i < n; ++i) {
    if (memo) {
      s += "{id: " + std::to_string(i + 1) +
           ", author: \"ann\", content: \"a memo\", questionId: 1, sourceId: 2, start: " + std::to_string(i * 10) +
           ", length: 5, timestamp: \"2024-05-01T10:20:30Z\"}, ";
    } else {
      s += "{id: 1}, ";
    }
  }
  s += "]) { id } }";
  return s;
}

void Run(std::size_t n, bool memo) {
  auto schema = BuildTheSchema();
  std::string text = Request(n, memo);
  long before = StatusKB("VmRSS:");
  // The peak so far is the request text being built; measured from here on.
  std::ofstream("/proc/self/clear_refs") << "5";
  auto t0 = std::chrono::steady_clock::now();
  ExecuteResult r = Execute(*schema, text);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long peak = StatusKB("VmHWM:");
  double mb = static_cast<double>(text.size()) / 1e6;
  double grown = static_cast<double>(peak - before) / 1e3 + mb;  // the text counts once
  std::printf("%-5s %9zu items  text %8.2f MB  peak growth %9.1f MB  %6.1fx text  %6.2f s  reply %zu B%s\n",
              memo ? "memo" : "id", n, mb, grown, grown / mb, s, r.json.size(), r.HasErrors() ? "  ERRORS" : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts = {100000, 1000000, 3500000};
  std::vector<bool> shapes = {false, true};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--items")) {
      counts.clear();
      for (const char* p = argv[i + 1]; *p;) {
        counts.push_back(std::strtoull(p, const_cast<char**>(&p), 10));
        if (*p == ',') ++p;
      }
    } else if (!std::strcmp(argv[i], "--shape")) {
      shapes = {std::strcmp(argv[i + 1], "memo") == 0};
    }
  }
  for (bool memo : shapes) {
    for (std::size_t n : counts) {
      pid_t pid = fork();
      if (pid == 0) {
        Run(n, memo);
        std::_Exit(0);
      }
      int st = 0;
      waitpid(pid, &st, 0);
    }
  }
  return 0;
}
