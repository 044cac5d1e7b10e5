#pragma once
// Small blocking HTTP and WebSocket clients over TCP or TLS, for tests and tools.
// Each client owns its I/O; one thread uses a client at a time. A failed call gives an error
// whose text tells what failed; its code is kConnection, or kInvalid for TLS options the library
// refuses.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "utils/result.hpp"

namespace net {

struct ClientOptions {
  bool tls = false;
  std::string ca_file;      // verify the server against this CA; empty = no verification
  std::string server_name;  // SNI and verified name; the host when empty
  // Empty texts keep the library's defaults.
  std::string tls_min_version;  // "TLS1.1", "TLS1.2", "TLS1.3"
  std::string tls_max_version;
  std::string tls_ciphers;  // TLS 1.2 and older suites (OpenSSL names)
  std::string tls_groups;   // e.g. "X25519" or "P-256"
  std::vector<std::string> alpn;
  std::chrono::milliseconds timeout{10000};  // bound of each call
  int receive_buffer = 0;                    // SO_RCVBUF in bytes; 0 = system default
};

// What the TLS handshake agreed on.
struct TlsInfo {
  std::string version;  // "TLSv1.2", "TLSv1.3"
  std::string cipher;   // OpenSSL name, e.g. "ECDHE-RSA-AES256-GCM-SHA384"
  std::string alpn;     // "" when none was selected
};

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;
};

class HttpClient {
 public:
  HttpClient(std::string host, uint16_t port, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request on a kept-alive connection, opened on first use and again when the server
  // closed it. `target` is sent as is (path and query).
  utils::Result<void> Do(std::string_view method, std::string_view target, const Headers& headers,
                         std::string_view body, HttpReply& out);
  utils::Result<void> Get(std::string_view target, HttpReply& out) { return Do("GET", target, {}, {}, out); }
  // Of the current connection.
  TlsInfo Tls() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WsClient {
 public:
  explicit WsClient(ClientOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens the WebSocket. When the server answers the handshake with another status,
  // `refusal` (when given) gets that reply.
  utils::Result<void> Connect(const std::string& host, uint16_t port, const std::string& target,
                              const Headers& headers = {}, HttpReply* refusal = nullptr);
  // Next data message. When the server closed, the error's text starts with "closed" and
  // CloseCode()/CloseReason() tell what its close frame said. After a time-out ("timeout") the
  // connection is unusable.
  utils::Result<void> Read(std::string& out, bool* binary = nullptr);
  utils::Result<void> Read(std::string& out, bool* binary, std::chrono::milliseconds timeout);
  utils::Result<void> WriteText(std::string_view data);
  utils::Result<void> WriteBinary(std::string_view data);
  utils::Result<void> Ping(std::string_view payload);
  // Payloads of the pongs seen so far (they arrive during Read).
  std::vector<std::string> Pongs() const;
  // Sends a close frame and waits for the server's answer.
  utils::Result<void> Close(uint16_t code, std::string_view reason);
  // Drops the TCP connection without a close frame.
  void Drop();
  int CloseCode() const;
  std::string CloseReason() const;
  TlsInfo Tls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
