/*
 * Shared helpers for the load drivers: they resolve the service binary, walk the command line,
 * read figures from /proc, take percentiles, start processes with a tailored environment and drive
 * a step function on many threads. LocalService builds on StartProcess: the child's standard
 * output goes to a pipe, and a reader thread takes the port from the first line and then keeps
 * draining the pipe. Its destructor must kill the child before joining the reader, because the
 * reader only ends once the child's death closes the pipe. Frame builds request frames, and Good
 * and WhyBad judge the replies to them.
 */
#include "bench_common.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

#include "support/proc_status.hpp"

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

std::string BinaryPath(const char* built) {
  const char* b = std::getenv("TOLVANE_BINARY");
  // An empty TOLVANE_BINARY counts as unset.
  return b && *b ? b : built;
}

std::string Args::Value() {
  // Value() moves i_ onto the value, so the next Next() skips past it.
  if (i_ + 1 >= argc_) {
    std::fprintf(stderr, "%s needs a value\n", argv_[i_]);
    std::exit(2);
  }
  return argv_[++i_];
}

std::vector<std::string> SplitCommas(const std::string& list) {
  std::vector<std::string> out;
  // Using <= lets the text after the last comma be taken. For "1,,2," the result is {"1","2"}: the
  // empty item and the empty tail fail comma > p.
  for (std::size_t p = 0; p <= list.size();) {
    std::size_t comma = list.find(',', p);
    if (comma == std::string::npos) comma = list.size();
    if (comma > p) out.push_back(list.substr(p, comma - p));
    p = comma + 1;
  }
  return out;
}

std::vector<int> IntList(const std::string& list) {
  std::vector<int> out;
  for (const std::string& n : SplitCommas(list)) out.push_back(std::stoi(n));
  return out;
}

long StatusKB(pid_t pid, const char* field) { return testdb::StatusKB(pid, field); }

std::string RSSText(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // Starts after the 6 characters of "VmRSS:" to skip the kernel's padding.
      auto p = line.find_first_not_of(" \t", 6);
      return line.substr(p);
    }
  }
  return "?";
}

double ThreadCPUms() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  // k = floor(p·(n−1)). With 101 samples and p = 0.99, k = 99, the second largest. nth_element
  // only partly reorders v, which is why v is not const.
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

namespace {

void Redirect(posix_spawn_file_actions_t& fa, int target, const Output& o) {
  // A descriptor wins over a file name. The file is opened in the child, so a missing or
  // unwritable path surfaces there, not here.
  if (o.fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, o.fd, target);
  } else if (!o.file.empty()) {
    posix_spawn_file_actions_addopen(&fa, target, o.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
}

}  // namespace

pid_t StartProcess(const std::string& binary, const std::string& cwd,
                   const std::vector<std::pair<std::string, std::string>>& vars, const Output& out,
                   const Output& err) {
  // A variable given here replaces the inherited one: the first of two would be the one read.
  auto replaced = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    // An inherited LOCAL is always dropped, so the child runs in local mode only when vars sets
    // it, as LocalService does.
    if (name == "LOCAL") return true;
    return std::any_of(vars.begin(), vars.end(), [&](const auto& kv) { return kv.first == name; });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!replaced(*e)) env.emplace_back(*e);
  }
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  Redirect(fa, 1, out);
  Redirect(fa, 2, err);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // The child changes directory before it runs the binary: a path relative to ours would miss.
  std::string bin = std::filesystem::absolute(binary).string();
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

LocalService::LocalService(const std::string& binary, const std::string& cwd) {
  int out[2];
  // Both ends are close-on-exec. The dup2 onto the child's descriptor 1 clears that flag on the
  // copy, so the child keeps only its standard output.
  if (pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  pid_ = StartProcess(binary, cwd, {{"LOCAL", "1"}}, Output{out[1], {}});
  // Our write end must close here. If it stayed open, read() would never return 0 and the
  // destructor's join would hang.
  close(out[1]);
  reader_ = std::thread([this, fd = out[0]] {
    std::string first;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      // Bytes are gathered only until the port is known; everything after is read and dropped.
      // "Port: 43121\n" yields substr(6, 5) = "43121".
      if (port_.load() == 0) {
        first.append(buf, static_cast<std::size_t>(n));
        auto nl = first.find('\n');
        if (nl != std::string::npos && first.rfind("Port: ", 0) == 0) {
          port_.store(std::stoi(first.substr(6, nl - 6)));
        }
      }
    }
    close(fd);
  });
  // The wait is at most 400 × 50 ms = 20 s.
  for (int i = 0; i < 400 && port_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (port_.load() == 0) {
    std::fprintf(stderr, "no Port: line from %s\n", binary.c_str());
    std::exit(1);
  }
}

LocalService::~LocalService() {
  // SIGKILL and then waitpid reap the child. Its exit closes the pipe, which ends the reader so
  // the join returns.
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  reader_.join();
}

std::string Frame(const std::string& id, const std::string& request) {
  // The request's status is 0. Good() assumes the reply carries these keys in this same order.
  boost::json::object o{{"msg_id", id}, {"status", 0}, {"json_data", request}};
  return boost::json::serialize(o);
}

bool Good(const std::string& reply, const std::string& id) {
  // This is an exact byte prefix, so the service must write the keys in this order with no
  // whitespace.
  std::string prefix = "{\"msg_id\":\"" + id + "\",\"status\":200,\"json_data\":{\"data\":";
  return reply.rfind(prefix, 0) == 0 && reply.find("\"errors\":") == std::string::npos;
}

std::string WhyBad(const std::string& reply) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply, ec);
  if (ec || !v.is_object()) return "unreadable reply: " + reply.substr(0, 200);
  const boost::json::object& o = v.as_object();
  const boost::json::value* data = o.if_contains("json_data");
  if (data && data->is_object()) {
    const boost::json::value* errors = data->as_object().if_contains("errors");
    if (errors && errors->is_array() && !errors->as_array().empty()) {
      const boost::json::value& e = errors->as_array()[0];
      if (e.is_object()) {
        if (const boost::json::value* m = e.as_object().if_contains("message"); m && m->is_string()) {
          return std::string(m->as_string());
        }
      }
    }
  }
  const boost::json::value* status = o.if_contains("status");
  return "status " + (status ? boost::json::serialize(*status) : std::string("?")) + ": " + reply.substr(0, 200);
}

// The result includes the surrounding quotes, with quotes, backslashes and control characters
// escaped.
std::string Quoted(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

RunResult Drive(int n, double seconds, const std::function<Step(int)>& step) {
  RunResult total;
  std::mutex mu;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // The main thread sets start before go.store(true). Each thread reads it only after seeing go,
  // so the atomic orders the read, and every thread stops at the same instant.
  Clock::time_point start;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      std::vector<double> lat;
      lat.reserve(1 << 14);
      std::size_t failures = 0;
      while (!go.load()) std::this_thread::yield();
      double cpu0 = ThreadCPUms();
      Clock::time_point stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      while (Clock::now() < stop) {
        auto t0 = Clock::now();
        Step s = step(i);
        auto t1 = Clock::now();
        // kStop counts as a failure but records no latency. kFailed records one, so requests
        // includes failed steps.
        if (s == Step::kStop) {
          ++failures;
          break;
        }
        if (s == Step::kFailed) ++failures;
        lat.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      double cpu = ThreadCPUms() - cpu0;
      // Each thread merges its figures under the lock once, when it ends.
      std::lock_guard lock(mu);
      total.cpu_ms += cpu;
      total.requests += lat.size();
      total.failures += failures;
      total.latencies_ms.insert(total.latencies_ms.end(), lat.begin(), lat.end());
    });
  }
  start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  // This is measured up to the last join, so it includes the overrun of steps still in flight at
  // the deadline.
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return total;
}

}  // namespace bench
