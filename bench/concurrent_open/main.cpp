// Clients of one project file at once, against the real binary in local mode:
//  - N WebSocket clients send `dbOpen` of one new file at the same moment; prints the time until
//    the last reply and how many opens failed;
//  - a POST import into a new file while 50 clients open it; prints how many of the rounds
//    stored the project and how many opens failed beside it.
//
//   bench_concurrent_open [clients per round, default 200,1000] [import rounds, default 8]
//
// The binary is the one built beside this benchmark (TOLVANE_BINARY overrides it).
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "net/client/client.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "bench_concurrent_open: " << what << std::endl;
  std::exit(2);
}

using Service = bench::LocalService;

std::string Frame(const std::string& request) { return bench::Frame("o", request); }

// A small project: brenks, sources and highlights that refer to them.
std::string Snapshot() {
  bj::array brenks, sources, highlights;
  for (int i = 1; i <= 50; ++i) {
    brenks.push_back(bj::object{{"id", i}, {"author", "a"}, {"color", "#ff0000"}, {"parent_brenk_id", -1},
                                {"title", "Code " + std::to_string(i)}, {"x", 0}, {"y", 0},
                                {"timestamp", "2024-01-01T00:00:00Z"}});
  }
  for (int i = 1; i <= 20; ++i) {
    sources.push_back(bj::object{{"id", i}, {"author", "a"}, {"icon", "doc"}, {"title", "S"},
                                 {"timestamp", "2024-01-01T00:00:00Z"}});
  }
  for (int i = 1; i <= 2000; ++i) {
    highlights.push_back(bj::object{{"id", i}, {"author", "a"}, {"question_id", 1}, {"brenk_id", i % 50 + 1},
                                    {"source_id", i % 20 + 1}, {"start", i}, {"length", 5},
                                    {"timestamp", "2024-01-01T00:00:00Z"}});
  }
  return bj::serialize(bj::object{{"brenks", brenks}, {"sources", sources}, {"highlights", highlights}});
}

struct Round {
  double seconds = 0;
  int failed_opens = 0;
  std::string import_reply;
};

// n clients open `path` at once; with `import_body`, a POST import of it runs beside them.
Round OpenAtOnce(const Service& s, int n, const std::string& path, const std::string& import_body) {
  std::vector<std::unique_ptr<net::WsClient>> clients;
  for (int i = 0; i < n; ++i) {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(60);
    auto c = std::make_unique<net::WsClient>(o);
    if (auto connected = c->Connect("127.0.0.1", s.Port(), "/"); !connected.ok()) {
      Die("connect: " + connected.error().Message());
    }
    clients.push_back(std::move(c));
  }
  const std::string frame = Frame(R"(mutation { dbOpen(name: ")" + path + R"(", uuid: "") { status } })");
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> failed{0};
  Round r;
  std::vector<std::thread> threads;
  const int parties = n + (import_body.empty() ? 0 : 1);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      std::string reply;
      if (!clients[i]->WriteText(frame).ok() || !clients[i]->Read(reply).ok() ||
          reply.find(R"("status":"open")") == std::string::npos) {
        failed.fetch_add(1);
      }
    });
  }
  if (!import_body.empty()) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      net::ClientOptions o;
      o.timeout = std::chrono::seconds(60);
      net::HttpClient http("127.0.0.1", s.Port(), o);
      net::HttpReply reply;
      if (auto posted = http.Do("POST", "/v1/projects/json", {}, import_body, reply); !posted.ok()) {
        r.import_reply = posted.error().Message();
      } else {
        r.import_reply = reply.body;
      }
    });
  }
  while (ready.load() < parties) std::this_thread::yield();
  auto t = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - t).count();
  r.failed_opens = failed.load();
  for (auto& c : clients) c->Drop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts{200, 1000};
  if (argc > 1) counts = bench::IntList(argv[1]);
  int rounds = argc > 2 ? std::stoi(argv[2]) : 8;

  fs::path dir = fs::temp_directory_path() / ("tolvane-open-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto service = std::make_unique<Service>(bench::BinaryPath(TOLVANE_BINARY_PATH), dir.string());
  const Service& s = *service;

  std::printf("%-28s %10s %14s\n", "simultaneous opens", "seconds", "failed opens");
  for (int n : counts) {
    Round r = OpenAtOnce(s, n, (dir / ("open" + std::to_string(n) + ".tvn")).string(), "");
    std::printf("%-28d %10.2f %14d\n", n, r.seconds, r.failed_opens);
  }

  const std::string snapshot = Snapshot();
  int stored = 0, failed_opens = 0;
  double slowest = 0;
  for (int i = 0; i < rounds; ++i) {
    std::string path = (dir / ("import" + std::to_string(i) + ".tvn")).string();
    std::string body = R"({"name":)" + bj::serialize(bj::value(path)) + R"(,"project_json":)" + snapshot + "}";
    Round r = OpenAtOnce(s, 50, path, body);
    if (r.import_reply.find(R"("status":true)") != std::string::npos) {
      ++stored;
    } else if (i == 0 || stored == 0) {
      std::printf("  import reply: %s", r.import_reply.c_str());
    }
    failed_opens += r.failed_opens;
    slowest = std::max(slowest, r.seconds);
  }
  std::printf("import beside 50 opens: %d of %d rounds stored, %d opens failed, slowest round %.2f s\n", stored,
              rounds, failed_opens, slowest);

  service.reset();
  fs::remove_all(dir);
  return 0;
}
