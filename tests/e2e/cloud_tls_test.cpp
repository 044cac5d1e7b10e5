// The TLS choices of the running cloud service, seen by a real TLS client (openssl s_client):
// protocol floor, the two TLS 1.2 suites in the server's order, the three NIST groups, and
// HTTP/1.1 as the only application protocol.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>

#include "cloud.hpp"

namespace e2e {
namespace {

class CloudTlsTest : public SharedCloudServiceTest {};

// s_client's whole output for one handshake with the given options.
std::string Handshake(uint16_t port, const std::string& options) {
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername localhost " +
                    options + " </dev/null 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST_F(CloudTlsTest, HandshakeChoicesAndRefusals) {
  struct Case {
    const char* name;
    const char* options;
    const char* agreed;  // the "New, ..." line's protocol and cipher; nullptr: refused
    const char* more;    // a further line the output must hold
  };
  const Case cases[] = {
      {"TLS 1.1 is refused", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", nullptr, "alert protocol version"},
      {"TLS 1.0 is refused", "-tls1 -cipher DEFAULT@SECLEVEL=0", nullptr, "alert protocol version"},
      {"TLS 1.2 with only AES-128-GCM is refused", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", nullptr,
       "handshake failure"},
      {"TLS 1.2 with only RSA key exchange is refused", "-tls1_2 -cipher AES256-GCM-SHA384", nullptr,
       "handshake failure"},
      {"the server's order wins", "-tls1_2 -cipher ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384",
       "New, TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384", nullptr},
      // s_client names the suite's first protocol on its "New" line
      {"the CBC suite alone", "-tls1_2 -cipher ECDHE-RSA-AES256-SHA", "Cipher is ECDHE-RSA-AES256-SHA\n",
       "Protocol  : TLSv1.2"},
      {"P-521 first", "-tls1_2", "New, TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384",
       "Server Temp Key: ECDH, secp521r1, 521 bits"},
      {"P-384 alone", "-tls1_2 -groups P-384", "New, TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384",
       "Server Temp Key: ECDH, secp384r1, 384 bits"},
      {"P-256 alone", "-tls1_2 -groups P-256", "New, TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384",
       "Server Temp Key: ECDH, prime256v1, 256 bits"},
      {"X25519 alone is refused on TLS 1.2", "-tls1_2 -groups X25519", nullptr, "handshake failure"},
      {"X25519 alone is refused on TLS 1.3", "-tls1_3 -groups X25519", nullptr, "handshake failure"},
      {"TLS 1.3 with its own suites", "-tls1_3", "New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384",
       "Server Temp Key: ECDH, secp521r1, 521 bits"},
      {"h2 and http/1.1 offered: http/1.1", "-alpn h2,http/1.1", "New, TLSv1.3", "ALPN protocol: http/1.1"},
      {"h2 alone: no protocol chosen", "-alpn h2", "New, TLSv1.3", "No ALPN negotiated"},
      {"TLS 1.2 with ALPN", "-tls1_2 -alpn h2,http/1.1", "New, TLSv1.2", "ALPN protocol: http/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = Handshake(service_->Port(), c.options);
    if (c.agreed == nullptr) {
      EXPECT_NE(out.find("Cipher is (NONE)"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.agreed), std::string::npos) << out;
    }
    if (c.more != nullptr) {
      EXPECT_NE(out.find(c.more), std::string::npos) << out;
    }
  }
}

// A refused handshake reaches neither the router nor the log; the next client is served.
TEST_F(CloudTlsTest, RefusedHandshakesLeaveNoTrace) {
  std::size_t before = service_->Log().size();
  Handshake(service_->Port(), "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  Handshake(service_->Port(), "-tls1_2 -groups X25519");
  EXPECT_EQ(service_->Log().size(), before);
  EXPECT_EQ(service_->Request("GET", "/v1/healthcheck").status, 200);
}

}  // namespace
}  // namespace e2e
