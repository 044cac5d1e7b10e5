// WebSocket echo benchmark. The server (this process) runs on net: event-driven sessions
// (net::UpgradeSession) whose handlers run on the session threads, as the service's do. The
// client is a forked second process, so that the server's resident memory is its own. Prints
// resident memory per idle connection, then messages per second and round-trip latency
// (p50/p99) at several numbers of connections, each connection keeping one message in flight.
//
// The client gets a thread per core by default, so that it is not what limits the figures.
//
// --server-cpus and --client-cpus ("0-2", "3,4,5") pin the two processes apart, so that the
// client does not take the server's cores (by default both run wherever they are allowed to).
//
//   bench_ws_echo [--quick] [--io-threads N] [--session-threads N] [--client-threads N]
//                 [--seconds S] [--size BYTES] [--server-cpus LIST] [--client-cpus LIST]
#include "net/detail/beast_ws.hpp"  // first: before any other Beast header

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "net/detail/beast.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "bench_common.hpp"
#include "net/ws_session.hpp"

namespace {

using namespace net::detail;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// Defaults for a full run. --quick replaces seconds, idle and loads. The client opens max(idle,
// largest load) connections, and each load reuses the first `load` of them.
struct Config {
  bool quick = false;
  // As the service sets it.
  int io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
  int session_threads = 4;
  // The client gets at least four threads even on machines with fewer cores.
  int client_threads = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  double seconds = 3;
  size_t size = 64;
  // Number of open connections at which the server reads its resident memory for the idle figure.
  int idle = 1000;
  std::vector<int> loads{1, 100, 1000};
  std::string server_cpus;
  std::string client_cpus;
};

// Pins the calling process (before it makes threads) to the CPUs of a list such as "0-2,5".
bool PinTo(const std::string& list) {
  // An empty list leaves the process where it may already run, and counts as success.
  if (list.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t i = 0;
  // Each item is a number or a range "a-b", separated by commas. For "0-2,5": a=0 and b=2 set CPUs
  // 0, 1 and 2, the comma is skipped, then a=b=5 sets CPU 5.
  while (i < list.size()) {
    char* end = nullptr;
    long a = std::strtol(list.c_str() + i, &end, 10);
    long b = a;
    i = static_cast<std::size_t>(end - list.c_str());
    if (i < list.size() && list[i] == '-') {
      b = std::strtol(list.c_str() + i + 1, &end, 10);
      i = static_cast<std::size_t>(end - list.c_str());
    }
    // Every CPU of a range must fit in cpu_set_t and the range must not run backwards; otherwise
    // nothing is pinned.
    if (a < 0 || b < a || b >= CPU_SETSIZE) return false;
    for (long c = a; c <= b; ++c) CPU_SET(static_cast<int>(c), &set);
    // Any character after an item other than a comma fails the whole list. A trailing comma just
    // moves i past the end and ends the loop.
    if (i < list.size() && list[i] != ',') return false;
    ++i;
  }
  // Threads made afterwards inherit this affinity, which is why it must happen before the process
  // starts any.
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

long RssKiB() { return bench::StatusKB(getpid(), "VmRSS:"); }

// The pipes carry one text line per message. A short or failed write returns false.
bool WriteLine(int fd, const std::string& s) {
  std::string l = s + "\n";
  return write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

// Reads one byte at a time, so nothing past the newline is consumed. End of file or an error
// yields an empty string, which is what ends the server's reading loop.
std::string ReadLine(int fd) {
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

// ---- client process ----

struct Conn : std::enable_shared_from_this<Conn> {
  // A strand per connection keeps its handlers from running at the same time on different client
  // threads.
  explicit Conn(asio::io_context& ioc) : ws(asio::make_strand(ioc)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  std::string payload;
  Clock::time_point sent;
  // One entry per completed round trip. Values are clamped to UINT32_MAX ns, about 4.29 s.
  std::vector<uint32_t> latencies_ns;
  // Both point into RunClient's loop for the current load and are set again before each load.
  std::atomic<bool>* stop = nullptr;
  std::function<void()> done;
  bool failed = false;

  // Keeps exactly one message in flight: write, read the echo, record the time, write again.
  void Send() {
    sent = Clock::now();
    ws.async_write(asio::buffer(payload), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Fail();
      self->ws.async_read(self->buf, [self](beast::error_code ec, size_t) {
        if (ec) return self->Fail();
        // Discards the echo so the buffer does not grow across round trips.
        self->buf.consume(self->buf.size());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - self->sent).count();
        self->latencies_ns.push_back(static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX)));
        // The stop flag is checked only after a full round trip. Each connection therefore calls
        // done once per load, here or through Fail.
        if (self->stop->load(std::memory_order_relaxed)) return self->done();
        self->Send();
      });
    });
  }
  void Fail() {
    failed = true;
    done();
  }
};

// Runs in the forked child. It connects synchronously, reports the idle mark, then runs each load
// and exchanges a line with the server before and after it.
int RunClient(const Config& cfg, uint16_t port, int to_server, int from_server) {
  asio::io_context ioc;
  // The guard keeps ioc.run from returning while no operation is pending, between loads and during
  // the synchronous connects.
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < cfg.client_threads; ++i) threads.emplace_back([&] { ioc.run(); });

  int max_conns = std::max(cfg.idle, *std::max_element(cfg.loads.begin(), cfg.loads.end()));
  std::vector<std::shared_ptr<Conn>> conns;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < max_conns; ++i) {
    auto c = std::make_shared<Conn>(ioc);
    beast::error_code ec;
    // Connect and handshake run blocking on this thread; the io_context threads are not needed for
    // them.
    beast::get_lowest_layer(c->ws).socket().connect(ep, ec);
    if (!ec) c->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    if (ec) {
      std::fprintf(stderr, "client: connection %d failed: %s\n", i, ec.message().c_str());
      return 1;
    }
    beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true), ec);
    c->payload.assign(cfg.size, 'm');
    conns.push_back(std::move(c));
    // Once `idle` connections are open, the server measures; the child blocks until the server
    // answers "go".
    if (static_cast<int>(conns.size()) == cfg.idle) {
      WriteLine(to_server, "idle " + std::to_string(cfg.idle));
      ReadLine(from_server);
    }
  }

  std::printf("%-12s %14s %12s %12s\n", "connections", "messages/s", "p50 (us)", "p99 (us)");
  for (int load : cfg.loads) {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    // Connections of this load that have not yet called done.
    int running = load;
    for (int i = 0; i < load; ++i) {
      auto& c = conns[i];
      c->latencies_ns.clear();
      c->stop = &stop;
      // Captures the loop's locals by reference. That holds because the wait below does not return
      // until every connection has called done.
      c->done = [&] {
        std::lock_guard lock(mu);
        if (--running == 0) cv.notify_all();
      };
    }
    // Sent before the first message so the server's CPU reading covers the whole load.
    WriteLine(to_server, "start");
    auto start = Clock::now();
    // Posted to each connection's strand so that Send, and the operations it starts, begin on that
    // connection's executor.
    for (int i = 0; i < load; ++i) asio::post(conns[i]->ws.get_executor(), [c = conns[i]] { c->Send(); });
    std::this_thread::sleep_for(std::chrono::duration<double>(cfg.seconds));
    stop = true;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return running == 0; });
    }
    // Includes the drain after stop, while in-flight round trips finish.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    bool failed = false;
    for (int i = 0; i < load; ++i) {
      all.insert(all.end(), conns[i]->latencies_ns.begin(), conns[i]->latencies_ns.end());
      failed |= conns[i]->failed;
    }
    auto pct = [&](double p) { return bench::Percentile(all, p) / 1000.0; };
    // Round trips over elapsed time: 300000 echoes in 3.0 s print 100000 messages/s.
    std::printf("%-12d %14.0f %12.1f %12.1f%s\n", load, all.size() / elapsed, pct(0.50), pct(0.99),
                failed ? "  (connection failures)" : "");
    std::fflush(stdout);
    // The server divides its CPU time and switches by this count.
    WriteLine(to_server, "done " + std::to_string(all.size()));
    ReadLine(from_server);  // the server has printed its costs
  }
  for (auto& c : conns) {
    beast::error_code ec;
    beast::get_lowest_layer(c->ws).socket().close(ec);
  }
  // With the guard gone and the context stopped, run returns on every thread so they can be
  // joined.
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      cfg.quick = true;
      cfg.seconds = 0.3;
      cfg.idle = 100;
      cfg.loads = {1, 10, 100};
    } else if (a == "--io-threads" && i + 1 < argc) {
      cfg.io_threads = std::atoi(argv[++i]);
    } else if (a == "--session-threads" && i + 1 < argc) {
      cfg.session_threads = std::atoi(argv[++i]);
    } else if (a == "--client-threads" && i + 1 < argc) {
      // Fewer than one client thread would leave no thread to run the connections.
      cfg.client_threads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--seconds" && i + 1 < argc) {
      cfg.seconds = std::atof(argv[++i]);
    } else if (a == "--size" && i + 1 < argc) {
      cfg.size = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--server-cpus" && i + 1 < argc) {
      cfg.server_cpus = argv[++i];
    } else if (a == "--client-cpus" && i + 1 < argc) {
      cfg.client_cpus = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--io-threads N] [--session-threads N] [--client-threads N] "
                   "[--seconds S] [--size BYTES] [--server-cpus LIST] [--client-cpus LIST]\n",
                   argv[0]);
      return 2;
    }
  }
  rlimit rl{};
  // The soft file limit goes up to the hard one. The forked client inherits it and holds one
  // socket per connection.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  // Static so the handler class, which has no state, can count sessions that are open.
  static std::atomic<int> live{0};
  struct Echo final : net::WsHandler {
    void OnOpen(net::WsSession&) override { ++live; }
    // Moves the received message straight back as the reply.
    void OnMessage(net::WsSession& s, std::string& msg, bool) override { (void)s.Send(std::move(msg)); }
    void OnEnd(net::WsSession&, const std::string&) override { --live; }
  };
  net::Router router;
  // Every upgrade request on "/ws" is accepted, and each session gets its own Echo.
  router.Handle(
      "/ws",
      [](net::Request& req, net::Response& res) {
        (void)net::UpgradeSession(req, res, [](const net::Request&) { return true; }, std::make_shared<Echo>());
      },
      {}, net::Runs::kInline);
  net::ServerOptions o;
  o.host = "127.0.0.1";
  o.io_threads = cfg.io_threads;
  o.session_threads = cfg.session_threads;
  // Listening happens before the fork so the child can take the port from server.Port(). Start
  // comes after, so no server thread exists at the fork.
  net::Server server(o, router);
  if (auto listened = server.Listen(); !listened.ok()) {
    std::fprintf(stderr, "listen: %s\n", listened.error().what());
    return 1;
  }
  // Fork before any thread exists: the child is the client.
  int up[2], down[2];
  // up carries lines from client to server, down from server to client.
  if (pipe(up) != 0 || pipe(down) != 0) return 1;
  // Without the flush, text still buffered would be printed a second time by the child.
  std::fflush(stdout);
  pid_t child = fork();
  // The child uses _exit so the inherited server object is never destroyed in it.
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    if (!PinTo(cfg.client_cpus)) {
      std::fprintf(stderr, "cannot pin the client to CPUs %s\n", cfg.client_cpus.c_str());
      _exit(2);
    }
    _exit(RunClient(cfg, server.Port(), up[1], down[0]));
  }
  close(up[1]);
  close(down[0]);
  if (!PinTo(cfg.server_cpus)) {
    std::fprintf(stderr, "cannot pin the server to CPUs %s\n", cfg.server_cpus.c_str());
    // The client cannot be told to stop over the pipes yet, so it is killed and reaped.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 2;
  }
  // Read before Start, so the per-connection figure also counts the memory of the server's
  // threads.
  long base = RssKiB();
  if (auto started = server.Start(); !started.ok()) {
    std::fprintf(stderr, "serve: %s\n", started.error().what());
    return 1;
  }
  std::printf("ws_echo: %s mode, sessions, %d I/O threads, %d session threads, %d client threads, %zu-byte messages, "
              "%.1f s per load, server on CPUs %s, client on CPUs %s\n",
              cfg.quick ? "quick" : "full", cfg.io_threads, cfg.session_threads, cfg.client_threads, cfg.size,
              cfg.seconds, cfg.server_cpus.empty() ? "any" : cfg.server_cpus.c_str(),
              cfg.client_cpus.empty() ? "any" : cfg.client_cpus.c_str());
  std::string line = ReadLine(up[0]);
  if (line.rfind("idle ", 0) == 0) {
    int n = std::stoi(line.substr(5));
    while (live.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long rss = RssKiB();
    // For example, 37000 KiB resident against 3000 KiB before, over 1000 connections, gives 34.0
    // KiB per connection.
    std::printf("idle connections: %d, server resident %.1f MiB (%.1f MiB before), %.1f KiB per connection, %ld threads\n",
                n, rss / 1024.0, base / 1024.0, static_cast<double>(rss - base) / n,
                bench::StatusKB(getpid(), "Threads:"));
    std::fflush(stdout);
    WriteLine(down[1], "go");
  }
  // Server CPU time and context switches per message of each load: steadier than wall time on a
  // busy machine.
  rusage before{};
  // Ends when the client exits and ReadLine returns an empty line.
  for (line = ReadLine(up[0]); !line.empty(); line = ReadLine(up[0])) {
    if (line == "start") {
      getrusage(RUSAGE_SELF, &before);
    } else if (line.rfind("done ", 0) == 0) {
      rusage after{};
      getrusage(RUSAGE_SELF, &after);
      // At least one message, so a load with no echoes does not divide by zero.
      double n = std::max(1.0, std::stod(line.substr(5)));
      auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
      double cpu = us(after.ru_utime) + us(after.ru_stime) - us(before.ru_utime) - us(before.ru_stime);
      // Voluntary and involuntary switches of every thread of the process.
      double switches = static_cast<double>(after.ru_nvcsw + after.ru_nivcsw - before.ru_nvcsw - before.ru_nivcsw);
      std::printf("%-12s server: %.1f us CPU and %.2f context switches per message\n", "", cpu / n, switches / n);
      std::fflush(stdout);
      // Lets the client go on to its next load.
      WriteLine(down[1], "ok");
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::printf("server resident at the end: %.1f MiB\n", RssKiB() / 1024.0);
  server.Stop();
  // The child's exit code is passed on; a client killed by a signal gives 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
