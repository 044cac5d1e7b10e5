#pragma once
// Shared pieces of the net tests: a server on 127.0.0.1 with a router, and a certificate made
// at run time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "net/client/client.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

namespace nettest {

struct Certificate {
  std::string dir, cert, key;
};

// A self-signed RSA certificate for "localhost" and 127.0.0.1, made once per test binary.
inline const Certificate& TestCertificate() {
  static Certificate c = [] {
    Certificate out;
    char tmpl[] = "/tmp/net-test-XXXXXX";
    out.dir = mkdtemp(tmpl);
    out.cert = out.dir + "/cert.pem";
    out.key = out.dir + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + out.key + " -out " + out.cert +
                      " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
                      ">/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) out.cert.clear();
    return out;
  }();
  return c;
}

// The TLS settings of the cloud service.
inline net::TlsOptions ServiceTls() {
  net::TlsOptions t;
  t.cert_file = TestCertificate().cert;
  t.key_file = TestCertificate().key;
  t.min_version = "TLS1.2";
  t.cipher_list = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA";
  t.groups = "P-521:P-384:P-256";
  t.prefer_server_ciphers = true;
  t.alpn = {"http/1.1"};
  return t;
}

// A server on 127.0.0.1 with an OS-chosen port, serving `router` in the background.
class TestServer {
 public:
  explicit TestServer(const net::Router& router, bool tls = false) : tls_(tls) {
    net::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    if (tls) o.tls = ServiceTls();
    server_ = std::make_unique<net::Server>(o, router);
    auto started = server_->Start();
    EXPECT_TRUE(started.ok()) << started.error().Message();
  }
  uint16_t Port() const { return server_->Port(); }
  net::Server& Get() { return *server_; }
  net::ClientOptions Client() const {
    net::ClientOptions o;
    o.tls = tls_;
    return o;
  }

 private:
  bool tls_ = false;
  std::unique_ptr<net::Server> server_;
};

}  // namespace nettest
