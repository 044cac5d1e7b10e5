#pragma once
// What a cloud start of the real binary needs, free of the test framework so that the cloud
// benchmark starts the service exactly as the end-to-end tests do: a certificate made with
// openssl, a free port, and every variable cloud start-up requires (PostgreSQL from the
// environment, the session table in its "postgres" database).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/environment.hpp"
#include "token.hpp"
#include "utils/result.hpp"

namespace e2e {

inline constexpr std::string_view kInternalKey = "test-internal-key-93ad";
inline constexpr std::string_view kWebClient = "https://web.tolvane.test";

// Whether the environment names a PostgreSQL server for a cloud start.
inline bool HavePostgres() { return !testdb::EnvOr("PGHOST").empty(); }

// A certificate with its RSA-2048 key for "localhost" and 127.0.0.1.
struct TestCert {
  std::string cert, key;
};

// Where MakeCertFiles puts the certificate and key of `dir`.
inline TestCert CertIn(const std::string& dir) { return {dir + "/cert.pem", dir + "/key.pem"}; }

inline utils::Result<void> MakeCertFiles(const TestCert& c) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + c.key + "' -out '" + c.cert +
                    "' -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return utils::Error("openssl could not make a certificate");
  return utils::Ok();
}

// A port nobody listens on right now.
inline uint16_t FreePort() {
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

// Every variable of a cloud start in `dir`, in the order start-up reads them.
inline std::vector<std::pair<std::string, std::string>> CloudEnv(const std::string& dir, const TestCert& cert,
                                                                 uint16_t port) {
  using testdb::EnvOr;
  // The test cluster trusts local connections; the password only has to be set.
  std::string pass = EnvOr("PGPASSWORD", "unused-password");
  return {
      {"PGUSER", EnvOr("PGUSER", "postgres")},
      {"PGPASSWORD", pass},
      {"PGHOST", EnvOr("PGHOST", "127.0.0.1")},
      {"PGPORT", EnvOr("PGPORT", "5432")},
      {"PGSSLMODE", EnvOr("PGSSLMODE", "disable")},
      {"PROJECTDB", "postgres"},
      {"web_client_url", std::string(kWebClient)},
      {"project_privilege_endpoint", "http://127.0.0.1:9/privilege/${project_uuid}/${user_uuid}"},
      {"session_db_user", EnvOr("PGUSER", "postgres")},
      {"session_db_pass", pass},
      {"session_db_host", EnvOr("PGHOST", "127.0.0.1")},
      {"session_db_port", EnvOr("PGPORT", "5432")},
      {"session_db_name", "postgres"},
      {"session_db_sslmode", EnvOr("PGSSLMODE", "disable")},
      {"INTERNAL_API_KEY", std::string(kInternalKey)},
      {"TOKEN_VERIFY_KEY", std::string(kVerifyKey)},
      {"LOGFILE", dir + "/service.log"},
      {"LOGDIR", dir + "/"},
      {"TLS_CERT", cert.cert},
      {"TLS_KEY", cert.key},
      {"PORT", std::to_string(port)},
  };
}

}  // namespace e2e
