/*
 * Starts the service in cloud mode for end-to-end tests, with a new certificate and a free port,
 * and waits until it answers over TLS; the service object then reads its log file and sends HTTPS
 * requests that trust that certificate.
 */
#include "cloud.hpp"

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/result.hpp"

namespace e2e {

using namespace std::chrono_literals;

TestCert MakeCert(const std::string& dir) {
  TestCert c = CertIn(dir);
  if (auto made = MakeCertFiles(c); !made.ok()) ADD_FAILURE() << made.error().Message();
  return c;
}

CloudService::CloudService(const std::map<std::string, std::optional<std::string>>& overrides) {
  cert_ = MakeCert(dir_.Path());
  port_ = FreePort();
  std::map<std::string, std::optional<std::string>> env;
  for (auto& [k, v] : CloudEnv(dir_.Path(), cert_, port_)) env[k] = v;
  // Overrides replace the defaults from CloudEnv, but LOCAL is set to no value after them,
  // whatever an override gives.
  for (const auto& [k, v] : overrides) env[k] = v;
  env["LOCAL"] = std::nullopt;
  proc_ = std::make_unique<Service>(dir_.Path(), env);
  auto line = proc_->WaitForLine(
      [](const std::string& l) { return l.rfind("Tolvane service is running on port ", 0) == 0; }, 30s);
  if (!line) {
    ADD_FAILURE() << "no start line; stderr: " << proc_->Stderr();
    return;
  }
  // The start line comes just before listening: wait until a handshake succeeds.
  for (int i = 0; i < 300; ++i) {
    net::HttpClient c("127.0.0.1", port_, Tls());
    net::HttpReply r;
    if (c.Get("/v1/healthcheck", r).ok()) {
      // That request's dump is written off the I/O thread: wait for it, so that tests that
      // measure the log from now on do not see it come.
      for (int k = 0; k < 200 && Log().find("GET /v1/healthcheck") == std::string::npos; ++k) {
        std::this_thread::sleep_for(10ms);
      }
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the service does not answer on port " << port_;
}

std::string CloudService::Log() const {
  std::ifstream in(LogFile(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

net::ClientOptions CloudService::Tls() const {
  net::ClientOptions o;
  o.tls = true;
  o.ca_file = cert_.cert;
  o.server_name = "localhost";
  return o;
}

net::HttpReply CloudService::Request(std::string_view method, std::string_view target, const net::Headers& headers,
                                     std::string_view body) {
  net::HttpClient c("127.0.0.1", port_, Tls());
  net::HttpReply r;
  // A failed request is recorded as a test failure, and the reply is still returned.
  EXPECT_OK(c.Do(method, target, headers, body, r)) << method << " " << target;
  return r;
}

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace e2e
