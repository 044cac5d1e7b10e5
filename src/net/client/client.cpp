// Blocking clients over Beast: each call runs its asynchronous operation on the client's own
// I/O context for at most the time-out. One of the few files that instantiate Beast.
#include "net/client/client.hpp"

#include "net/detail/beast_ws.hpp"  // first: before any other Beast header
#include <openssl/ssl.h>

#include <optional>

#include "net/detail/beast.hpp"

namespace net {

using namespace detail;
namespace websocket = beast::websocket;

namespace {

// A failure of the network or of the peer.
utils::Error Failed(std::string why) { return utils::Error(std::move(why), utils::Error::Code::kConnection); }
// Options the TLS library refuses.
utils::Error BadOption(std::string why) { return utils::Error(std::move(why), utils::Error::Code::kInvalid); }

// Maps the option text to the library's version constant; empty or any other text gives 0, which
// MakeSslContext takes as no bound.
int ParseVersion(const std::string& v) {
  if (v == "TLS1.0") return TLS1_VERSION;
  if (v == "TLS1.1") return TLS1_1_VERSION;
  if (v == "TLS1.2") return TLS1_2_VERSION;
  if (v == "TLS1.3") return TLS1_3_VERSION;
  return 0;
}

// Builds the client TLS context into `ctx` from the options. On failure the context stays emplaced
// but half configured, which is why both callers reset it.
utils::Result<void> MakeSslContext(const ClientOptions& o, std::optional<asio::ssl::context>& ctx) {
  ctx.emplace(asio::ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  // Set when either bound is given, whatever its text, even one that ParseVersion does not know.
  if (!o.tls_min_version.empty() || !o.tls_max_version.empty()) {
    // Old protocol versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(c, 0);
  }
  if (int v = ParseVersion(o.tls_min_version)) SSL_CTX_set_min_proto_version(c, v);
  if (int v = ParseVersion(o.tls_max_version)) SSL_CTX_set_max_proto_version(c, v);
  if (!o.tls_ciphers.empty() && SSL_CTX_set_cipher_list(c, o.tls_ciphers.c_str()) != 1) return BadOption("bad cipher list");
  if (!o.tls_groups.empty() && SSL_CTX_set1_groups_list(c, o.tls_groups.c_str()) != 1) return BadOption("bad groups");
  // ALPN takes the protocols as one string, each behind a length byte: {"h2", "http/1.1"} becomes
  // byte 2, "h2", byte 8, "http/1.1".
  if (!o.alpn.empty()) {
    std::string wire;
    for (const auto& p : o.alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  // Only with a CA file is the peer's certificate checked (and, in Open, its host name); without
  // one any certificate is accepted.
  if (!o.ca_file.empty()) {
    beast::error_code ec;
    ctx->load_verify_file(o.ca_file, ec);
    if (ec) return BadOption("ca file: " + ec.message());
    ctx->set_verify_mode(asio::ssl::verify_peer);
  } else {
    ctx->set_verify_mode(asio::ssl::verify_none);
  }
  return utils::Ok();
}

// A null handle gives empty info; alpn stays empty when no protocol was selected.
TlsInfo InfoOf(SSL* ssl) {
  TlsInfo info;
  if (!ssl) return info;
  info.version = SSL_get_version(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) info.cipher = SSL_CIPHER_get_name(c);
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  if (p) info.alpn.assign(reinterpret_cast<const char*>(p), len);
  return info;
}

// Runs `ioc` until `done` or the time-out; on time-out cancels through `cancel` and waits for the
// operation to finish. Gives false on time-out.
template <class Cancel>
bool RunUntil(asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout, Cancel cancel) {
  // Needed because a previous run that ran out of work leaves the context stopped, and
  // run_one_until would then return at once.
  ioc.restart();
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < end) {
    // Each turn runs at most one handler or returns at the deadline.
    ioc.run_one_until(end);
  }
  if (done) return true;
  // The handlers capture the caller's locals by reference, so after cancelling the loop waits
  // until the aborted handler has run (or no work is left) before those locals go out of scope.
  cancel();
  ioc.restart();
  while (!done) {
    if (ioc.run_one() == 0) break;
  }
  return false;
}

// Connects the TCP socket (and TLS) of `stream`.
template <class Stream>
utils::Result<void> Open(asio::io_context& ioc, Stream& stream, const std::string& host, uint16_t port,
                 const ClientOptions& o) {
  auto& lowest = beast::get_lowest_layer(stream);
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  // Name resolution is synchronous and not bounded by the time-out.
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return Failed("resolve: " + ec.message());
  // Setting a receive buffer size needs an open socket, so the socket is opened for the first
  // endpoint's protocol and only that endpoint is tried; without the option every resolved
  // endpoint is tried in turn.
  if (o.receive_buffer > 0) {
    lowest.socket().open(results.begin()->endpoint().protocol(), ec);
    lowest.socket().set_option(asio::socket_base::receive_buffer_size(o.receive_buffer), ec);
  }
  bool done = false;
  beast::error_code result;
  if (o.receive_buffer > 0) {
    lowest.async_connect(results.begin()->endpoint(), [&](beast::error_code e) {
      result = e;
      done = true;
    });
  } else {
    lowest.async_connect(results, [&](beast::error_code e, const tcp::endpoint&) {
      result = e;
      done = true;
    });
  }
  // On time-out the socket is closed, which aborts the pending connect.
  if (!RunUntil(ioc, done, o.timeout, [&] { lowest.close(); })) return Failed("connect: timeout");
  if (result) return Failed("connect: " + result.message());
  // Disables Nagle's algorithm so small requests go out at once.
  lowest.socket().set_option(tcp::no_delay(true), ec);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // SNI names server_name when given, otherwise the host connected to.
    std::string sni = o.server_name.empty() ? host : o.server_name;
    SSL_set_tlsext_host_name(stream.native_handle(), sni.c_str());
    // Certificate host-name checking is set only with a CA file, matching the verify mode chosen
    // in MakeSslContext.
    if (!o.ca_file.empty()) {
      SSL_set1_host(stream.native_handle(), sni.c_str());
    }
    done = false;
    stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
      result = e;
      done = true;
    });
    if (!RunUntil(ioc, done, o.timeout, [&] { lowest.close(); })) return Failed("tls handshake: timeout");
    if (result) return Failed("tls handshake: " + result.message());
  }
  return utils::Ok();
}

}  // namespace

// ---- HTTP client ----

struct HttpClient::Impl {
  std::string host;
  uint16_t port;
  ClientOptions o;
  asio::io_context ioc;
  // Built on the first TLS connect and reused for later reconnects.
  std::optional<asio::ssl::context> ssl;
  // At most one of the two streams exists; neither means not connected.
  std::optional<PlainStream> plain;
  std::optional<TlsStream> tls;
  // Kept for the life of a connection, so bytes read past one response serve the next; Connect
  // clears it.
  beast::flat_buffer buf;

  bool Connected() const { return plain.has_value() || tls.has_value(); }

  // Creates a new stream each time; on failure the stream is reset, so Connected stays false.
  utils::Result<void> Connect() {
    buf.clear();
    if (o.tls) {
      if (!ssl) {
        if (auto made = MakeSslContext(o, ssl); !made.ok()) {
          // Reset so the next Connect builds the context anew.
          ssl.reset();
          return made;
        }
      }
      tls.emplace(ioc, *ssl);
      auto opened = Open(ioc, *tls, host, port, o);
      if (!opened.ok()) tls.reset();
      return opened;
    }
    plain.emplace(ioc);
    auto opened = Open(ioc, *plain, host, port, o);
    if (!opened.ok()) plain.reset();
    return opened;
  }

  // Closes the socket and destroys the stream; the next Do reconnects.
  void Drop() {
    if (plain) beast::get_lowest_layer(*plain).close();
    if (tls) beast::get_lowest_layer(*tls).close();
    plain.reset();
    tls.reset();
  }

  // Writes the request and reads its final response into `out`; `retryable` tells Do that a new
  // connection may succeed where this one failed.
  template <class Stream>
  utils::Result<void> Exchange(Stream& s, http::request<http::string_body>& req, HttpReply& out, bool& retryable) {
    bool done = false;
    beast::error_code ec;
    http::async_write(s, req, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!RunUntil(ioc, done, o.timeout, [&] { beast::get_lowest_layer(s).close(); })) return Failed("write: timeout");
    if (ec) {
      // Any write failure may be retried; Do retries only on a reused connection.
      retryable = true;
      return Failed("write: " + ec.message());
    }
    // A parser holds one message, so a fresh one is made for each response, interim ones included.
    std::optional<http::response_parser<http::string_body>> parser;
    size_t got = 0;
    // Interim 1xx answers (100 Continue) come before the real one.
    do {
      parser.emplace();
      // Lifts the parser's default body limit, so bodies of any size are read.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      // A HEAD response announces a length but carries no body, so the parser must not wait for
      // one.
      parser->skip(req.method() == http::verb::head);
      done = false;
      http::async_read(s, buf, *parser, [&](beast::error_code e, size_t n) {
        ec = e;
        // `got` sums the bytes of all responses to this request, so a failure after a 100 Continue
        // is not retried.
        got += n;
        done = true;
      });
      if (!RunUntil(ioc, done, o.timeout, [&] { beast::get_lowest_layer(s).close(); })) return Failed("read: timeout");
      if (ec) {
        // A kept-alive connection the server has closed meanwhile: try once more on a new one.
        retryable = got == 0 && (ec == http::error::end_of_stream || ec == asio::error::connection_reset);
        return Failed("read: " + ec.message());
      }
    } while (parser->get().result_int() / 100 == 1);
    auto res = parser->release();
    out.status = static_cast<int>(res.result_int());
    // Rebuilt from scratch, dropping the headers of an earlier reply.
    out.headers = Headers();
    for (const auto& f : res) out.headers.Add(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    // When the server will not keep the connection, it is dropped now so the next Do connects
    // afresh.
    if (!res.keep_alive()) Drop();
    return utils::Ok();
  }
};

// Only stores the address and options; the first Do connects.
HttpClient::HttpClient(std::string host, uint16_t port, ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->o = std::move(options);
}
HttpClient::~HttpClient() { impl_->Drop(); }

// Sends one request and fills `out` with the reply, reusing the open connection when there is one.
utils::Result<void> HttpClient::Do(std::string_view method, std::string_view target, const Headers& headers,
                                   std::string_view body, HttpReply& out) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // Host always carries the port: host "api" and port 8080 give "api:8080".
  req.set(http::field::host, impl_->host + ":" + std::to_string(impl_->port));
  // A Host of the caller's own replaces the one made from the address.
  if (headers.Has("Host")) req.erase(http::field::host);
  // insert adds the caller's headers beside any field of the same name already set.
  for (const auto& [k, v] : headers.All()) req.insert(k, v);
  // A POST or PUT always gets a body and a Content-Length, 0 when the body is empty.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = std::string(body);
    req.prepare_payload();
  }
  // Two attempts at most: the second only after a reused connection failed in a retryable way,
  // e.g. a read that ended before any byte because the server had closed the idle connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = !impl_->Connected();
    if (fresh) {
      if (auto connected = impl_->Connect(); !connected.ok()) return connected;
    }
    bool retryable = false;
    auto exchanged = impl_->tls ? impl_->Exchange(*impl_->tls, req, out, retryable)
                                : impl_->Exchange(*impl_->plain, req, out, retryable);
    if (exchanged.ok()) return exchanged;
    impl_->Drop();
    // A failure on a connection just made is final; the second pass always connects anew, so it
    // returns at the latest.
    if (fresh || !retryable) return exchanged;
  }
  return utils::Error("unreachable");
}

// Empty info when the connection is plain or closed.
TlsInfo HttpClient::Tls() const { return impl_->tls ? InfoOf(impl_->tls->native_handle()) : TlsInfo{}; }
void HttpClient::Close() { impl_->Drop(); }

// ---- WebSocket client ----

struct WsClient::Impl {
  ClientOptions o;
  asio::io_context ioc;
  std::optional<asio::ssl::context> ssl;
  // At most one stream exists; each public method checks that one does before calling With.
  std::optional<websocket::stream<PlainStream>> plain;
  std::optional<websocket::stream<TlsStream>> tls;
  beast::flat_buffer buf;
  // Payloads of the pongs received so far, across connections, since Drop does not clear it.
  std::vector<std::string> pongs;

  // Calls f on the TLS stream if there is one, otherwise on the plain stream, which must then
  // exist.
  template <class F>
  auto With(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }

  template <class WS>
  void Setup(WS& ws) {
    // Zero lifts the limit on the size of a received message.
    ws.read_message_max(0);
    // Beast reports control frames while the stream is reading, so pongs are collected only during
    // a Read or Close.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload.data(), payload.size());
    });
  }

  template <class WS>
  utils::Result<void> Handshake(WS& ws, const std::string& host, uint16_t port, const std::string& target,
                        const Headers& headers, HttpReply* refusal) {
    // The headers are copied into the decorator, which runs at the handshake; set replaces a field
    // of the same name.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers.All()) req.set(k, v);
    }));
    websocket::response_type res;
    bool done = false;
    beast::error_code ec;
    // The Host field is "host:port", with the port even when it is the default one.
    ws.async_handshake(res, host + ":" + std::to_string(port), target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!RunUntil(ioc, done, o.timeout, [&] { beast::get_lowest_layer(ws).close(); })) return Failed("handshake: timeout");
    if (ec) {
      // Filled on any handshake failure, so a network error also copies whatever the response
      // object holds.
      if (refusal) {
        refusal->status = static_cast<int>(res.result_int());
        refusal->headers = Headers();
        for (const auto& f : res) refusal->headers.Add(std::string(f.name_string()), std::string(f.value()));
        refusal->body = res.body();
      }
      return Failed("handshake: " + ec.message());
    }
    // The read limit and pong collection are set only after a successful handshake.
    Setup(ws);
    return utils::Ok();
  }

  template <class WS>
  utils::Result<void> DoRead(WS& ws, std::string& out, bool* binary, std::chrono::milliseconds timeout) {
    bool done = false;
    beast::error_code ec;
    ws.async_read(buf, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    // A time-out closes the socket, so the connection is lost and later calls fail; a short
    // per-call time-out therefore ends the session rather than polling it.
    if (!RunUntil(ioc, done, timeout, [&] { beast::get_lowest_layer(ws).close(); })) return Failed("timeout");
    // A close from the peer reports its code, e.g. "closed: 1000".
    if (ec == websocket::error::closed) return Failed("closed: " + std::to_string(ws.reason().code));
    if (ec) return Failed(ec.message());
    // The buffer holds exactly one message, which is copied out and then consumed.
    out = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    if (binary) *binary = ws.got_binary();
    return utils::Ok();
  }

  template <class WS>
  utils::Result<void> DoWrite(WS& ws, std::string_view data, bool binary) {
    bool done = false;
    beast::error_code ec;
    // Sets the frame type of this message; the flag stays on the stream for later writes.
    ws.binary(binary);
    ws.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!RunUntil(ioc, done, o.timeout, [&] { beast::get_lowest_layer(ws).close(); })) return Failed("timeout");
    if (ec) return Failed(ec.message());
    return utils::Ok();
  }
};

// Stores the options; Connect opens the connection.
WsClient::WsClient(ClientOptions options) : impl_(std::make_unique<Impl>()) { impl_->o = std::move(options); }
WsClient::~WsClient() { Drop(); }

// Drops any previous connection first, opens the TCP (and TLS) layer under the WebSocket stream,
// then runs the upgrade handshake. On any failure the new stream is reset while the TLS context is
// kept for the next try.
utils::Result<void> WsClient::Connect(const std::string& host, uint16_t port, const std::string& target,
                                      const Headers& headers, HttpReply* refusal) {
  Drop();
  if (impl_->o.tls) {
    if (!impl_->ssl) {
      if (auto made = MakeSslContext(impl_->o, impl_->ssl); !made.ok()) {
        impl_->ssl.reset();
        return made;
      }
    }
    impl_->tls.emplace(impl_->ioc, *impl_->ssl);
    auto opened = Open(impl_->ioc, impl_->tls->next_layer(), host, port, impl_->o);
    if (opened.ok()) opened = impl_->Handshake(*impl_->tls, host, port, target, headers, refusal);
    if (!opened.ok()) impl_->tls.reset();
    return opened;
  }
  impl_->plain.emplace(impl_->ioc);
  auto opened = Open(impl_->ioc, impl_->plain->next_layer(), host, port, impl_->o);
  if (opened.ok()) opened = impl_->Handshake(*impl_->plain, host, port, target, headers, refusal);
  if (!opened.ok()) impl_->plain.reset();
  return opened;
}

utils::Result<void> WsClient::Read(std::string& out, bool* binary) { return Read(out, binary, impl_->o.timeout); }

utils::Result<void> WsClient::Read(std::string& out, bool* binary, std::chrono::milliseconds timeout) {
  if (!impl_->plain && !impl_->tls) return Failed("not connected");
  return impl_->With([&](auto& ws) { return impl_->DoRead(ws, out, binary, timeout); });
}

utils::Result<void> WsClient::WriteText(std::string_view data) {
  if (!impl_->plain && !impl_->tls) return Failed("not connected");
  return impl_->With([&](auto& ws) { return impl_->DoWrite(ws, data, false); });
}

utils::Result<void> WsClient::WriteBinary(std::string_view data) {
  if (!impl_->plain && !impl_->tls) return Failed("not connected");
  return impl_->With([&](auto& ws) { return impl_->DoWrite(ws, data, true); });
}

// Waits only until the ping is sent; its pong is caught by a later read and shows up in Pongs.
utils::Result<void> WsClient::Ping(std::string_view payload) {
  if (!impl_->plain && !impl_->tls) return Failed("not connected");
  return impl_->With([&](auto& ws) -> utils::Result<void> {
    bool done = false;
    beast::error_code ec;
    ws.async_ping(websocket::ping_data(payload.data(), payload.size()), [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!RunUntil(impl_->ioc, done, impl_->o.timeout, [&] { beast::get_lowest_layer(ws).close(); })) {
      return Failed("timeout");
    }
    if (ec) return Failed(ec.message());
    return utils::Ok();
  });
}

// Returns a copy of the collected payloads.
std::vector<std::string> WsClient::Pongs() const { return impl_->pongs; }

// async_close sends the close frame and then reads until the peer's close frame arrives, so the
// call waits for the peer within the time-out.
utils::Result<void> WsClient::Close(uint16_t code, std::string_view reason) {
  if (!impl_->plain && !impl_->tls) return Failed("not connected");
  return impl_->With([&](auto& ws) -> utils::Result<void> {
    bool done = false;
    beast::error_code ec;
    ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                   [&](beast::error_code e) {
                     ec = e;
                     done = true;
                   });
    if (!RunUntil(impl_->ioc, done, impl_->o.timeout, [&] { beast::get_lowest_layer(ws).close(); })) {
      return Failed("timeout");
    }
    if (ec) return Failed(ec.message());
    return utils::Ok();
  });
}

void WsClient::Drop() {
  if (impl_->plain) beast::get_lowest_layer(*impl_->plain).close();
  if (impl_->tls) beast::get_lowest_layer(*impl_->tls).close();
  // Let aborted operations finish before the streams go.
  impl_->ioc.restart();
  impl_->ioc.poll();
  impl_->plain.reset();
  impl_->tls.reset();
}

// The code the peer sent in its close frame; 0 with no connection.
int WsClient::CloseCode() const {
  if (impl_->tls) return impl_->tls->reason().code;
  if (impl_->plain) return impl_->plain->reason().code;
  return 0;
}

std::string WsClient::CloseReason() const {
  if (!impl_->tls && !impl_->plain) return {};
  const auto& r = impl_->tls ? impl_->tls->reason() : impl_->plain->reason();
  return std::string(r.reason.data(), r.reason.size());
}

// The TLS stream sits under the WebSocket stream, hence next_layer.
TlsInfo WsClient::Tls() const { return impl_->tls ? InfoOf(impl_->tls->next_layer().native_handle()) : TlsInfo{}; }

}  // namespace net
