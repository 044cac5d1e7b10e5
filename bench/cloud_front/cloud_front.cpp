// bench_cloud_front [--seconds S] [--connections N] [--binary PATH] [--short]
//
// Starts `tolvane` in cloud mode in a temporary directory with an RSA-2048 certificate made by
// openssl and the session table in the "postgres" database of the PostgreSQL server named by
// PGHOST/PGPORT/PGUSER (PGPASSWORD may be empty when the server trusts local connections). Then,
// each phase for S seconds:
//   health:     N kept-alive TLS connections send GET /v1/healthcheck back to back;
//   tickets:    N kept-alive TLS connections, one user each, send GET /v1/tolvane/ticket with
//               an HS256 token (the guard verifies it on every request);
//   handshakes: N threads open a TCP connection, complete a full TLS handshake (no resumption)
//               and close, back to back; once with TLS 1.3 and once with TLS 1.2.
// Prints requests (or handshakes) per second, p50 and p99 latency, failures, the load average
// of the machine before and after, and the CPU time the service used.
// --trickle N [--body-timeout S] runs one phase instead: N TLS connections each send the headers
// of a POST /v1/projects with a token and a 1,000-byte body, then one body byte every 2 s, as a
// client that holds the service's connections open does; the service starts with
// TOLVANE_BODY_TIMEOUT=S when given. Prints how many were cut by the service and when (from the
// end of their headers), and how many were still open when the driver gave up (3 bounds + 10 s).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "cloud_service.hpp"
#include "e2e/cloud_env.hpp"
#include "e2e/token.hpp"
#include "net/client/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 5;
  int connections = 64;
  std::string binary = TOLVANE_DEFAULT_BINARY;
  int trickle = 0;
  std::string body_timeout;  // seconds, as the setting takes them; empty: the service's default
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  o.binary = bench::BinaryPath(TOLVANE_DEFAULT_BINARY);
  for (bench::Args a(argc, argv); a.Next();) {
    if (a.Is("--trickle")) {
      o.trickle = std::stoi(a.Value());
    } else if (a.Is("--body-timeout")) {
      o.body_timeout = a.Value();
    } else if (a.Is("--seconds")) {
      o.seconds = std::stod(a.Value());
    } else if (a.Is("--connections")) {
      o.connections = std::stoi(a.Value());
    } else if (a.Is("--binary")) {
      o.binary = a.Value();
    } else if (a.Is("--short")) {
      o.seconds = 0.5;
      o.connections = 4;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--connections N] [--binary PATH] [--short]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// User and system CPU seconds of a process.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}


struct Figures {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::vector<double> latencies_us;
};

using bench::Percentile;

// Runs op on n threads for the given time; each call is one timed operation.
Figures Drive(int n, double seconds, const std::function<std::function<bool()>(int)>& make) {
  std::vector<Figures> per(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      std::function<bool()> op = make(i);
      Figures& f = per[static_cast<std::size_t>(i)];
      f.latencies_us.reserve(200000);
      while (!go.load()) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        bool ok = op();
        auto t1 = Clock::now();
        if (ok) {
          ++f.ok;
          f.latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        } else {
          ++f.failed;
        }
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  Figures all;
  for (auto& f : per) {
    all.ok += f.ok;
    all.failed += f.failed;
    all.latencies_us.insert(all.latencies_us.end(), f.latencies_us.begin(), f.latencies_us.end());
  }
  return all;
}

void Report(const char* name, Figures f, double seconds, double cpu) {
  double rate = static_cast<double>(f.ok) / seconds;
  double p50 = Percentile(f.latencies_us, 0.50);
  double p99 = Percentile(f.latencies_us, 0.99);
  std::printf("%-22s %10.0f /s   p50 %8.0f us   p99 %8.0f us   failed %llu   service CPU %.2f s (%.0f us per op)\n",
              name, rate, p50, p99, static_cast<unsigned long long>(f.failed), cpu,
              f.ok ? cpu * 1e6 / static_cast<double>(f.ok) : 0.0);
  std::fflush(stdout);
}

// One full handshake (no session reuse) over a fresh TCP connection.
bool Handshake(SSL_CTX* ctx, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    ok = SSL_connect(ssl) == 1;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
  // An abortive close keeps TIME_WAIT sockets from piling up on the client's ports.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return ok;
}

// Connections that send a body one byte every 2 s: when does the service cut them?
int Trickle(uint16_t port, int n, double bound) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    Clock::time_point start;
    double cut = -1;  // seconds after the headers; -1 while open
  };
  std::vector<Conn> conns;
  const std::string token =
      e2e::MakeToken("HS256", std::string(R"({"sub":"6b1f0c2e-0000-4000-8000-000000000001","exp":)") +
                                  std::to_string(time(nullptr) + 3600) + "}");
  const std::string head = "POST /v1/projects HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
  int refused = 0;
  for (int i = 0; i < n; ++i) {
    Conn c;
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_tlsext_host_name(c.ssl, "localhost");
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || SSL_connect(c.ssl) != 1 ||
        SSL_write(c.ssl, head.data(), static_cast<int>(head.size())) != static_cast<int>(head.size())) {
      ERR_clear_error();
      SSL_free(c.ssl);
      ::close(c.fd);
      ++refused;
      continue;
    }
    c.start = Clock::now();
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    conns.push_back(c);
  }
  std::printf("trickle: %zu connections sending one body byte every 2 s (%d not opened), bound %.0f s\n",
              conns.size(), refused, bound);
  std::fflush(stdout);
  auto close_one = [](Conn& c, Clock::time_point now) {
    c.cut = std::chrono::duration<double>(now - c.start).count();
    SSL_free(c.ssl);
    ::close(c.fd);
    c.fd = -1;
  };
  const auto t0 = Clock::now();
  auto next_byte = t0 + std::chrono::seconds(2);
  std::size_t open = conns.size();
  while (open > 0 && Clock::now() - t0 < std::chrono::duration<double>(3 * bound + 10)) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].fd < 0) continue;
      fds.push_back({conns[i].fd, POLLIN, 0});
      which.push_back(i);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_byte - Clock::now()).count();
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
    auto now = Clock::now();
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Conn& c = conns[which[k]];
      char buf[4096];
      int got = SSL_read(c.ssl, buf, sizeof buf);
      int err = got > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, got);
      ERR_clear_error();
      if (got > 0 || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)) {
        close_one(c, now);  // answered or closed: either way the service let go
        --open;
      }
    }
    if (Clock::now() >= next_byte) {
      for (Conn& c : conns) {
        if (c.fd < 0) continue;
        if (SSL_write(c.ssl, " ", 1) != 1) {
          ERR_clear_error();
          close_one(c, Clock::now());
          --open;
        }
      }
      next_byte += std::chrono::seconds(2);
    }
  }
  std::vector<double> cuts;
  for (Conn& c : conns) {
    if (c.fd >= 0) {
      SSL_free(c.ssl);
      ::close(c.fd);
    } else {
      cuts.push_back(c.cut);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  if (cuts.empty()) {
    std::printf("trickle: none cut; %zu still open after %.0f s\n", open, 3 * bound + 10);
  } else {
    std::printf("trickle: %zu cut, first after %.2f s, median %.2f s, last %.2f s; %zu still open\n", cuts.size(),
                cuts.front(), cuts[cuts.size() / 2], cuts.back(), open);
  }
  SSL_CTX_free(ctx);
  return open == 0 && !cuts.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o = ParseOptions(argc, argv);
  if (!e2e::HavePostgres()) {
    std::fprintf(stderr, "bench_cloud_front needs a PostgreSQL server: set PGHOST, PGPORT and PGUSER\n");
    return 2;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "tolvane-cloud-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  if (auto made = e2e::MakeCertFiles(e2e::CertIn(dir)); !made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().Message().c_str());
    return 1;
  }
  int status = 0;
  {
    std::vector<std::pair<std::string, std::string>> extra;
    if (!o.body_timeout.empty()) extra.emplace_back("TOLVANE_BODY_TIMEOUT", o.body_timeout);
    bench::CloudService service(o.binary, dir, "", extra);
    const uint16_t port = service.Port();
    const net::ClientOptions& tls = service.Tls();
    if (!service.WaitUp()) {
      std::fprintf(stderr, "the service did not come up; see %s\n", dir.c_str());
      return 1;
    }
    if (o.trickle > 0) {
      std::printf("load average before: %s\n", LoadAverage().c_str());
      status = Trickle(port, o.trickle, o.body_timeout.empty() ? 60 : std::stod(o.body_timeout));
      std::printf("load average after: %s\n", LoadAverage().c_str());
      std::filesystem::remove_all(dir);
      return status;
    }
    std::printf("cloud front over TLS on %u cores, %d connections, %.1f s per phase\n",
                std::thread::hardware_concurrency(), o.connections, o.seconds);
    std::printf("load average before: %s\n", LoadAverage().c_str());

    double cpu0 = CpuSeconds(service.Pid());
    Figures health = Drive(o.connections, o.seconds, [&](int) {
      auto client = std::make_shared<net::HttpClient>("127.0.0.1", port, tls);
      return [client]() {
        net::HttpReply r;
        return client->Get("/v1/healthcheck", r).ok() && r.status == 200;
      };
    });
    double cpu1 = CpuSeconds(service.Pid());
    Report("health checks", health, o.seconds, cpu1 - cpu0);

    Figures tickets = Drive(o.connections, o.seconds, [&](int i) {
      auto client = std::make_shared<net::HttpClient>("127.0.0.1", port, tls);
      char user[40];
      std::snprintf(user, sizeof user, "6b1f0c2e-0000-4000-8000-%012d", i + 1);
      auto headers = std::make_shared<net::Headers>();
      headers->Add("Authorization", "Bearer " + e2e::MakeToken("HS256", std::string(R"({"sub":")") + user +
                                                                              R"(","exp":)" +
                                                                              std::to_string(time(nullptr) + 3600) + "}"));
      return [client, headers]() {
        net::HttpReply r;
        return client->Do("GET", "/v1/tolvane/ticket", *headers, {}, r).ok() && r.status == 200 &&
               r.body.find("\"ticket\"") != std::string::npos;
      };
    });
    double cpu2 = CpuSeconds(service.Pid());
    Report("ticket grants", tickets, o.seconds, cpu2 - cpu1);

    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_min_proto_version(ctx, version);
      SSL_CTX_set_max_proto_version(ctx, version);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
      double c0 = CpuSeconds(service.Pid());
      Figures hs = Drive(o.connections, o.seconds, [&](int) { return [ctx, port]() { return Handshake(ctx, port); }; });
      double c1 = CpuSeconds(service.Pid());
      Report(version == TLS1_3_VERSION ? "handshakes TLS 1.3" : "handshakes TLS 1.2", hs, o.seconds, c1 - c0);
      SSL_CTX_free(ctx);
    }
    std::printf("load average after: %s\n", LoadAverage().c_str());
    if (health.ok == 0 || tickets.ok == 0) status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
