#include "cloud.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/result.hpp"

namespace e2e {

using namespace std::chrono_literals;

bool HavePostgres() {
  const char* host = std::getenv("PGHOST");
  return host != nullptr && *host != '\0';
}

TestCert MakeCert(const std::string& dir) {
  TestCert c{dir + "/cert.pem", dir + "/key.pem"};
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + c.key + "' -out '" + c.cert +
                    "' -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl could not make a certificate";
  return c;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<std::pair<std::string, std::string>> CloudEnv(const std::string& dir, const TestCert& cert,
                                                          uint16_t port) {
  auto env = [](const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr && *v != '\0' ? v : fallback);
  };
  // The test cluster trusts local connections; the password only has to be set.
  std::string pass = env("PGPASSWORD", "unused-password");
  return {
      {"PGUSER", env("PGUSER", "postgres")},
      {"PGPASSWORD", pass},
      {"PGHOST", env("PGHOST", "127.0.0.1")},
      {"PGPORT", env("PGPORT", "5432")},
      {"PGSSLMODE", env("PGSSLMODE", "disable")},
      {"PROJECTDB", "postgres"},
      {"web_client_url", std::string(kWebClient)},
      {"project_privilege_endpoint", "http://127.0.0.1:9/privilege/${project_uuid}/${user_uuid}"},
      {"session_db_user", env("PGUSER", "postgres")},
      {"session_db_pass", pass},
      {"session_db_host", env("PGHOST", "127.0.0.1")},
      {"session_db_port", env("PGPORT", "5432")},
      {"session_db_name", "postgres"},
      {"session_db_sslmode", env("PGSSLMODE", "disable")},
      {"INTERNAL_API_KEY", std::string(kInternalKey)},
      {"TOKEN_VERIFY_KEY", std::string(kVerifyKey)},
      {"LOGFILE", dir + "/service.log"},
      {"TLS_CERT", cert.cert},
      {"TLS_KEY", cert.key},
      {"PORT", std::to_string(port)},
  };
}

CloudService::CloudService(const std::map<std::string, std::optional<std::string>>& overrides) {
  cert_ = MakeCert(dir_.Path());
  port_ = FreePort();
  std::map<std::string, std::optional<std::string>> env;
  for (auto& [k, v] : CloudEnv(dir_.Path(), cert_, port_)) env[k] = v;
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
    if (c.Get("/v1/healthcheck", r).ok()) return;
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
  EXPECT_OK(c.Do(method, target, headers, body, r)) << method << " " << target;
  return r;
}

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace e2e
