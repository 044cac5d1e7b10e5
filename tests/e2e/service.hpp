#pragma once
// Runs the real `tolvane` binary (TOLVANE_BINARY) in a working directory of its own and
// collects its standard output line by line.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.hpp"

namespace e2e {

// A fresh empty directory under the system's temp directory, removed with its content.
class TempDir : public testdb::TempDir {
 public:
  TempDir() : testdb::TempDir("tolvane-e2e-") {}
};

class Service {
 public:
  // Starts the binary with the test's environment minus LOCAL, plus `env` (a value of nullopt
  // leaves the variable out), in the directory `cwd`. A `max_descriptors` above 0 is the
  // process's hard and soft limit of open descriptors, which it cannot raise.
  Service(const std::string& cwd, const std::map<std::string, std::optional<std::string>>& env,
          int max_descriptors = 0);
  ~Service();  // kills the process if it still runs
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts in local mode, with `env` added as the constructor adds it, and waits for the "Port:"
  // line; fails the test when it does not come.
  static std::unique_ptr<Service> Local(const std::string& cwd,
                                        const std::map<std::string, std::optional<std::string>>& env = {});

  pid_t Pid() const { return pid_; }
  uint16_t Port() const { return port_; }

  std::vector<std::string> Lines() const;
  // Whether standard output ended (seen once the process closed it) with text after its last
  // line end: the last of Lines() then came without one.
  bool LastLineUnended() const;
  std::size_t LineCount() const;
  // Waits until a line satisfies pred (searching from line `from`); its index, or nullopt.
  std::optional<std::size_t> WaitForLine(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout, std::size_t from = 0) const;
  // Waits for the process to end; its exit status, or nullopt on time-out or a signal.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Waits for the process to end; its status as waitpid gives it, or nullopt on time-out.
  std::optional<int> WaitStatus(std::chrono::milliseconds timeout);
  std::string Stderr() const;

 private:
  void ReadLoop(int fd, bool out);

  pid_t pid_ = -1;
  bool reaped_ = false;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string err_;
  bool eof_ = false;
  bool unended_ = false;
  bool err_eof_ = false;
  std::thread out_reader_, err_reader_;
};

}  // namespace e2e
