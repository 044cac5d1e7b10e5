// What the cloud load drivers share: throwaway project databases on the server of the PG*
// variables, and `tolvane` started in cloud mode beside an account-service stand-in. Header
// only: the drivers that use it link libpq and the test client themselves.
#pragma once

#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_common.hpp"
#include "e2e/cloud_env.hpp"
#include "net/client/client.hpp"

namespace bench {

inline std::string NewUUID() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// A new empty database on the server of the PG* variables; empty on failure.
inline std::string CreateDatabase() {
  std::string name = NewUUID();
  PGconn* c = PQconnectdb("dbname=postgres");
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, ("CREATE DATABASE \"" + name + "\"").c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "CREATE DATABASE: %s", PQerrorMessage(c));
    PQclear(r);
  } else {
    std::fprintf(stderr, "postgres: %s", PQerrorMessage(c));
  }
  PQfinish(c);
  return ok ? name : std::string();
}

inline void DropDatabase(const std::string& name) {
  PGconn* c = PQconnectdb("dbname=postgres");
  if (PQstatus(c) == CONNECTION_OK) PQclear(PQexec(c, ("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)").c_str()));
  PQfinish(c);
}

// `tolvane` in cloud mode in `dir` (which holds the certificate of e2e::MakeCertFiles), asking
// the account service at `endpoint` (when empty, one that is never there), with `extra`
// variables besides those of e2e::CloudEnv; its output goes to files in `dir`. Killed when the
// object goes.
class CloudService {
 public:
  CloudService(const std::string& binary, const std::string& dir, const std::string& endpoint,
               const std::vector<std::pair<std::string, std::string>>& extra = {})
      : port_(e2e::FreePort()) {
    auto env = e2e::CloudEnv(dir, e2e::CertIn(dir), port_);
    for (auto& [k, v] : env) {
      if (k == "project_privilege_endpoint" && !endpoint.empty()) v = endpoint;
    }
    env.insert(env.end(), extra.begin(), extra.end());
    pid_ = StartProcess(binary, dir, env, Output{-1, dir + "/stdout.txt"}, Output{-1, dir + "/stderr.txt"});
    tls_.tls = true;
    tls_.ca_file = e2e::CertIn(dir).cert;
    tls_.server_name = "localhost";
  }
  ~CloudService() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  pid_t Pid() const { return pid_; }
  uint16_t Port() const { return port_; }
  // What a client needs to trust the service.
  const net::ClientOptions& Tls() const { return tls_; }
  // Waits (about 10 s at most) until the health check answers.
  bool WaitUp() const {
    for (int i = 0; i < 500; ++i) {
      net::HttpClient c("127.0.0.1", port_, tls_);
      net::HttpReply r;
      if (c.Get("/v1/healthcheck", r).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
  net::ClientOptions tls_;
};

}  // namespace bench
