/*
 * Starts the binary named by TOLVANE_BINARY as a child process with an edited copy of this
 * process's environment, then collects its output. Two reader threads drain stdout into lines and
 * stderr into one string under a shared mutex, waking waiters through a condition variable. Local
 * adds LOCAL=1 and reads the port from the first line. WaitStatus reaps the child and then waits
 * for both readers to reach end of output. The destructor kills and reaps a child not yet reaped,
 * then joins the readers.
 */
#include "service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace e2e {

Service::Service(const std::string& cwd, const std::map<std::string, std::optional<std::string>>& env,
                 int max_descriptors) {
  const char* binary = std::getenv("TOLVANE_BINARY");
  if (binary == nullptr) throw std::runtime_error("TOLVANE_BINARY is not set");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // LOCAL is dropped from the inherited environment, so only Local() turns it on.
  vars.erase("LOCAL");
  // An entry with a value sets or replaces the variable; a std::nullopt entry removes it.
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> kvs;
  for (const auto& [k, v] : vars) kvs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : kvs) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the child. dup2 does not copy the flag, so only the new
  // descriptors 1 and 2 reach it.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The child starts in cwd. This call is a glibc extension.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::string bin = binary;
  std::vector<std::string> args = {bin};
  if (max_descriptors > 0) {
    // The shell sets both limits (the service raises its soft limit to the hard one at start),
    // then becomes the binary.
    args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(max_descriptors) + " && exec \"$0\"", bin};
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path: /bin/sh or the binary itself.
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write ends, so the readers see end of file once the child and its
  // descendants have closed theirs.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  // Each reader owns its read end and closes it when it finishes.
  out_reader_ = std::thread([this, fd = out[0]] { ReadLoop(fd, true); });
  err_reader_ = std::thread([this, fd = err[0]] { ReadLoop(fd, false); });
}

Service::~Service() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::unique_ptr<Service> Service::Local(const std::string& cwd,
                                       const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::optional<std::string>> vars = env;
  vars["LOCAL"] = "1";
  auto s = std::make_unique<Service>(cwd, vars);
  // Any first line stops the wait. It must then start with "Port: ", otherwise port_ is left
  // unset.
  auto first = s->WaitForLine([](const std::string&) { return true; }, std::chrono::seconds(20));
  EXPECT_TRUE(first.has_value()) << "no output; stderr: " << s->Stderr();
  if (first) {
    std::string line = s->Lines()[*first];
    EXPECT_EQ(line.rfind("Port: ", 0), 0u) << line;
    // substr(6) skips "Port: ", so "Port: 4321" gives 4321.
    if (line.rfind("Port: ", 0) == 0) s->port_ = static_cast<uint16_t>(std::stoi(line.substr(6)));
  }
  return s;
}

void Service::ReadLoop(int fd, bool out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    if (!out) {
      err_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Bytes are collected in partial_ and split at each newline. For example, "a\nb" adds the line
    // "a" and keeps "b" for the next read.
    partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(partial_.substr(start, nl - start));
    }
    partial_.erase(0, start);
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  if (out) {
    // At end of file, leftover text with no newline becomes the last line, and unended_ records
    // that.
    unended_ = !partial_.empty();
    if (unended_) lines_.push_back(std::move(partial_));
    eof_ = true;
  } else {
    err_eof_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> Service::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool Service::LastLineUnended() const {
  std::lock_guard lock(mu_);
  return unended_;
}

std::size_t Service::LineCount() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::string Service::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Returns the index of the first matching line at or after from. It gives std::nullopt once output
// has ended with no match, or when the timeout passes after a final scan of lines that arrived
// meanwhile.
std::optional<std::size_t> Service::WaitForLine(const std::function<bool(const std::string&)>& pred,
                                                std::chrono::milliseconds timeout, std::size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  std::size_t i = from;
  for (;;) {
    for (; i < lines_.size(); ++i) {
      if (pred(lines_[i])) return i;
    }
    if (eof_) return std::nullopt;
    // With no predicate here, a spurious wake simply loops back and scans the new lines.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; i < lines_.size(); ++i) {
        if (pred(lines_[i])) return i;
      }
      return std::nullopt;
    }
  }
}

// Returns the exit code only for a normal exit; a child ended by a signal gives std::nullopt.
std::optional<int> Service::WaitExit(std::chrono::milliseconds timeout) {
  std::optional<int> status = WaitStatus(timeout);
  if (status && WIFEXITED(*status)) return WEXITSTATUS(*status);
  return std::nullopt;
}

std::optional<int> Service::WaitStatus(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Polls with WNOHANG every 20 ms until the deadline.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // The process is gone but its last lines may still sit in the pipes: callers read them
      // right after this returns, so wait until the readers have seen the end of both outputs.
      {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, deadline, [this] { return eof_ && err_eof_; });
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace e2e
