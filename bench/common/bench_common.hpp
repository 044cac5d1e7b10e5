// Pieces the load drivers share. Each driver keeps its own scenarios and output; these are the
// parts that must behave the same everywhere so that their figures can be compared.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// The binary built beside the driver unless TOLVANE_BINARY names another.
std::string BinaryPath(const char* built);

// Walks a command line of options:
//   for (bench::Args a(argc, argv); a.Next();) {
//     if (a.Is("--seconds")) seconds = std::stod(a.Value()); else ...
//   }
// Value() takes the option's value and exits with status 2 when there is none.
class Args {
 public:
  Args(int argc, char** argv) : argc_(argc), argv_(argv) {}
  bool Next() { return ++i_ < argc_; }
  bool Is(const char* option) const { return option_() == option; }
  std::string Value();

 private:
  std::string option_() const { return argv_[i_]; }
  int argc_;
  char** argv_;
  int i_ = 0;
};

// "1,16,256" -> {"1", "16", "256"}; empty items are skipped.
std::vector<std::string> SplitCommas(const std::string& list);
std::vector<int> IntList(const std::string& list);

// A kilobyte field of /proc/<pid>/status ("VmRSS:", "VmHWM:"), -1 when it cannot be read.
long StatusKB(pid_t pid, const char* field);
// The VmRSS line of a process as the kernel writes it ("12345 kB"), "?" when unreadable.
std::string RSSText(pid_t pid);

// CPU time (user + system) of the calling thread in milliseconds.
double ThreadCPUms();

// The p-quantile (0..1) of v, reordering v; 0 for an empty v.
double Percentile(std::vector<double>& v, double p);

// Where a started process's standard output and error go: a file descriptor, or a file made
// afresh; left as they are in this process when neither is given.
struct Output {
  int fd = -1;
  std::string file;
};

// Starts `binary` in `cwd` with this process's environment minus LOCAL, with `vars` set; exits
// with status 1 when it cannot be started.
pid_t StartProcess(const std::string& binary, const std::string& cwd,
                   const std::vector<std::pair<std::string, std::string>>& vars, const Output& out = {},
                   const Output& err = {});

// `tolvane` in local mode (LOCAL=1) started in `cwd`. Its standard output is read (and dropped)
// all along so that it never blocks on a full pipe; the port comes from its first line.
class LocalService {
 public:
  LocalService(const std::string& binary, const std::string& cwd);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  std::uint16_t Port() const { return static_cast<std::uint16_t>(port_.load()); }
  pid_t Pid() const { return pid_; }
  std::string RSS() const { return RSSText(pid_); }
  long RSSKB() const { return StatusKB(pid_, "VmRSS:"); }

 private:
  pid_t pid_ = -1;
  std::atomic<int> port_{0};
  std::thread reader_;
};

// A request frame of the WebSocket protocol.
std::string Frame(const std::string& id, const std::string& request);
// A reply is good when it echoes the id, has status 200 and no GraphQL errors. "data" comes
// before "errors", and none of the drivers' texts holds the key, so a text search suffices and
// keeps the driver from spending its time parsing large replies.
bool Good(const std::string& reply, const std::string& id);
// Why a reply is not good, in a few words: the first GraphQL error or the status.
std::string WhyBad(const std::string& reply);
// A string as a GraphQL (and JSON) literal.
std::string Quoted(const std::string& s);

struct RunResult {
  std::size_t requests = 0;
  std::size_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
  double cpu_ms = 0;       // CPU time (user + system) of the driving threads while they ran
  std::string not_served;  // set when the first reply says the service cannot answer
};

// Runs step(i) back to back on n threads, all started together, for the given time; step tells
// whether the request succeeded. A thread stops early once step returns `kStop`.
enum class Step { kOk, kFailed, kStop };
RunResult Drive(int n, double seconds, const std::function<Step(int)>& step);

}  // namespace bench
