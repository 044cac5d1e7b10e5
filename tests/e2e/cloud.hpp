#pragma once
// The real binary in cloud mode: a working directory with a certificate and key made at run
// time, every variable cloud start-up requires (PostgreSQL from the test environment, the session
// table in its "postgres" database), a free port, and signed access tokens.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_env.hpp"
#include "net/client/client.hpp"
#include "service.hpp"
#include "token.hpp"

namespace e2e {

// The certificate and key of CertIn(dir), made with openssl; a test failure when they cannot be.
TestCert MakeCert(const std::string& dir);

// A running cloud service with its directory.
class CloudService {
 public:
  // Starts and waits until it accepts TLS connections; `overrides` replace or (nullopt) remove
  // variables of CloudEnv.
  explicit CloudService(const std::map<std::string, std::optional<std::string>>& overrides = {});
  uint16_t Port() const { return port_; }
  Service& Proc() { return *proc_; }
  const std::string& Dir() const { return dir_.Path(); }
  std::string LogFile() const { return dir_.File("service.log"); }
  std::string Log() const;  // the whole service log
  const TestCert& Cert() const { return cert_; }
  net::ClientOptions Tls() const;
  // One request on a fresh client.
  net::HttpReply Request(std::string_view method, std::string_view target, const net::Headers& headers = {},
                         std::string_view body = {});

 private:
  TempDir dir_;
  TestCert cert_;
  uint16_t port_ = 0;
  std::unique_ptr<Service> proc_;
};

std::int64_t NowSeconds();

// One cloud service for a whole suite (starting one takes a while); its tests skip when the
// test environment has no PostgreSQL. Suites run one after another, so each starts its own.
class SharedCloudServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (HavePostgres()) service_ = new CloudService();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (service_ == nullptr) GTEST_SKIP() << "no PostgreSQL in the test environment";
  }
  static inline CloudService* service_ = nullptr;
};

}  // namespace e2e
