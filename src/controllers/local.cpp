#include "controllers/local.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <span>
#include <vector>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "controllers/cloud.hpp"
#include "controllers/controllers.hpp"
#include "controllers/convert.hpp"
#include "controllers/net_ws.hpp"
#include "controllers/stop_signals.hpp"
#include "data_server/env/ws.hpp"
#include "data_server/graphql_server.hpp"
#include "data_server/print.hpp"
#include "json/utf8.hpp"
#include "net/server.hpp"
#include "net/thread.hpp"
#include "net/ws_session.hpp"
#include "utils/log.hpp"
#include "utils/allocator.hpp"
#include "utils/env.hpp"
#include "utils/memory_budget.hpp"
#include "utils/raw_json.hpp"
#include "utils/ws_message.hpp"

namespace controllers {

using data_server::Print;
using data_server::PrintLine;

namespace {

// A message or result larger than this is not kept in the heap once answered.
constexpr std::size_t kLargeMessage = 1 << 20;
// Results up to this size are copied for printing rather than printed in a write of their own:
// a write to a pipe costs more than copying this much.
constexpr std::size_t kPrintCopyBytes = 16 * 1024;

const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

const utils::RawJSON& UnmarshalErrorPayload() {
  static const utils::RawJSON payload{R"({"errors":[{"message":"Unable to unmarshal message"}]})"};
  return payload;
}

const utils::RawJSON& OutOfMemoryPayload() {
  static const utils::RawJSON payload{std::string(R"({"data":null,"errors":[{"message":")") +
                                      std::string(graphql::kOutOfMemoryMessage) + "\"}]}"};
  return payload;
}

// The error text of a failed reply write, as a line of its own; nothing when it went.
std::string ReplyError(const utils::Result<void>& sent) {
  return sent.ok() ? std::string() : sent.error().Message() + "\n";
}

utils::Result<void> Reply(data_server::env::WS& ws, utils::WSMessage& msg, std::string id, std::uint64_t status,
                          utils::WSData data) {
  msg.ID = std::move(id);
  msg.Status = status;
  msg.Data = std::move(data);
  return ws.WriteJSON(std::move(msg));
}

// One local WebSocket connection. Its calls come one after the other on the server's I/O or session
// threads; the connection has no thread of its own.
//
// The lines of one frame are printed in two calls: the frame and its msg_id before the request
// runs (so a reader sees at once what is being worked on), the result and "result written"
// after the reply is queued (a large result in a call of its own before the reply is queued,
// as it is not copied). The short lines of many connections share writes (utils::PrintParts).
class LocalSession final : public net::WsHandler {
 public:
  explicit LocalSession(boost::uuids::uuid user) : user_(user) {}

  void OnOpen(net::WsSession& session) override {
    Connected.store(true);
    PrintLine("upgrading");
    ws_ = std::make_shared<NetWS>(session.shared_from_this());
    server_ = data_server::NewGraphqlServer(user_, nullptr, ws_, /*local=*/true);
  }

  void OnMessage(net::WsSession& session, std::string& frame, bool) override {
    std::string id;
    bool large = frame.size() > kLargeMessage;
    utils::WSMessage reply;
    try {
      utils::WSDecoded decoded = utils::DecodeWSMessage(frame);
      id = decoded.msg.ID;
      std::string why;
      std::optional<std::string_view> request = RequestText(decoded, why);
      if (!request) {
        // A request without a GraphQL text is refused like a frame that does not decode.
        utils::PrintParts({frame, "\n", why, "\n"});
        auto sent = Reply(*ws_, reply, decoded.msg.ID, 400, UnmarshalErrorPayload());
        if (!sent.ok()) PrintLine(sent.error().Message());
      } else {
        utils::PrintParts({frame, "\n", decoded.msg.ID, "\n"});
        // The frame is printed and decoded: a large one is not held through the request too.
        if (large) std::string().swap(frame);
        // Copied only when it needs mending: the decoded text is what the request reads.
        std::string mended;
        std::string_view text = *request;
        if (!json::IsValidUtf8(text)) text = mended = ReplaceInvalidUTF8(text);
        // Held until the result has gone to the writer: what the request grew by counts
        // against the process's memory budget as long as it is held here.
        utils::MemoryClaim claim;
        // Set by the session once the client is gone: the request stops.
        graphql::ExecuteResult result = server_->ExecuteQuery(text, session.Gone(), &claim);
        large = large || result.json.size() > kLargeMessage;
        if (result.json.size() <= kPrintCopyBytes) {
          // A small result is printed from a copy, so that its line and "result written" take
          // one write after the reply is queued.
          std::string shown = result.json;
          auto sent = Reply(*ws_, reply, decoded.msg.ID, 200, utils::RawJSON{std::move(result.json)});
          utils::PrintParts({"got result: ", shown, "\n", ReplyError(sent), "result written\n"});
        } else {
          PrintLine("got result: ", result.json);
          auto sent = Reply(*ws_, reply, decoded.msg.ID, 200, utils::RawJSON{std::move(result.json)});
          utils::PrintParts({ReplyError(sent), "result written\n"});
        }
      }
    } catch (const std::bad_alloc&) {
      // This request could not be served; what it held is freed and the connection goes on.
      reply = utils::WSMessage{};
      PrintLine(std::string(graphql::kOutOfMemoryMessage));
      auto sent = Reply(*ws_, reply, id, 200, OutOfMemoryPayload());
      if (!sent.ok()) PrintLine(sent.error().Message());
      large = true;
    }
    if (large) {
      // The heap keeps freed memory for the next request; after a large one that would leave
      // an idle connection holding its size. Hand it back.
      reply = utils::WSMessage{};
      std::string().swap(frame);
      utils::ReleaseFreedMemory();
    }
  }

  void OnEnd(net::WsSession&, const std::string& why) override {
    PrintLine("Closing connection " + why);
    if (server_) server_->Close(nullptr);
    if (ws_) ws_->Close();
    Connected.store(false);
    // The writer holds the session: let it go with the connection.
    server_.reset();
    ws_.reset();
  }

  void OnUpgradeFailed(const std::string& why) override { PrintLine(why); }

 private:
  const boost::uuids::uuid user_;
  std::shared_ptr<NetWS> ws_;
  std::unique_ptr<data_server::GraphqlServer> server_;
};

}  // namespace

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// ":<port>" or nothing.
bool IsPortSuffix(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':' || s.size() < 2 || s.size() > 6) return false;
  unsigned port = 0;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port <= 65535;
}

// A comma-separated setting: its items with surrounding blanks dropped, empty items skipped.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    std::size_t first = item.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    out.emplace_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
  }
  return out;
}

// TOLVANE_ALLOWED_ORIGINS, read when a request first needs it (so that the desktop application's
// own requests, which carry no Origin, never read it).
const std::vector<std::string>& ConfiguredOrigins() {
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> out;
    for (std::string& item : SplitList(utils::GetEnvVar(std::string(kAllowedOriginsVar), false))) {
      while (!item.empty() && item.back() == '/') item.pop_back();
      if (!item.empty()) out.push_back(std::move(item));
    }
    return out;
  }();
  return origins;
}

// TOLVANE_ALLOWED_HOSTS: further Host header values the service answers to, comma-separated,
// compared without regard to case.
const std::vector<std::string>& ConfiguredHosts() {
  static const std::vector<std::string> hosts = [] {
    return SplitList(utils::GetEnvVar(std::string(kAllowedHostsVar), false));
  }();
  return hosts;
}

enum class OriginVerdict { kNone, kAllowed, kRefused, kForeignHost, kCrossSite };

// Whether a browser marked the request as made by a page of another site.
bool CrossSite(const net::Request& req) {
  for (const std::string& value : req.headers.Values("Sec-Fetch-Site")) {
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (EqualsNoCase(v, "cross-site")) return true;
  }
  return false;
}

// A page that found the port must not drive the service: a request that carries an Origin is
// served only when that origin is the desktop application's own. A page whose own host name was
// made to resolve to the loopback carries no Origin on its same-origin requests, but its Host
// header names it. And what a foreign page opens as a link or a window, or loads through image,
// script or style tags, carries no Origin either, but browsers mark it as cross-site. The
// desktop application's own pages are another site to the loopback too, so their requests
// (which name their origin) are judged by it; a page it opens itself comes with "none".
OriginVerdict JudgeOrigin(const net::Request& req) {
  std::vector<std::string> hosts = req.headers.Values("Host");
  if (hosts.size() > 1) return OriginVerdict::kForeignHost;
  if (hosts.size() == 1 && !LocalHostAllowed(hosts[0], req.local_port, ConfiguredHosts())) {
    return OriginVerdict::kForeignHost;
  }
  std::vector<std::string> values = req.headers.Values("Origin");
  if (values.empty()) return CrossSite(req) ? OriginVerdict::kCrossSite : OriginVerdict::kNone;
  if (values.size() > 1) return OriginVerdict::kRefused;
  return LocalOriginAllowed(values[0], ConfiguredOrigins()) ? OriginVerdict::kAllowed : OriginVerdict::kRefused;
}

void RefuseOrigin(net::Response& res, OriginVerdict why) {
  res.WriteHeader(403);
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  switch (why) {
    case OriginVerdict::kForeignHost:
      res.body = "403 host not allowed";
      break;
    case OriginVerdict::kCrossSite:
      res.body = "403 cross-site request not allowed";
      break;
    default:
      res.body = "403 origin not allowed";
  }
}

bool Refused(OriginVerdict v) {
  return v == OriginVerdict::kRefused || v == OriginVerdict::kForeignHost || v == OriginVerdict::kCrossSite;
}

// The upgrade's own check, beside the router's: prints the Origin as every upgrade does.
bool CheckLocalOrigin(const net::Request& req) {
  PrintLine(req.headers.Get("Origin"));
  return !Refused(JudgeOrigin(req));
}

}  // namespace

bool LocalOriginAllowed(std::string_view origin, std::span<const std::string> configured) {
  // "null" is what sandboxed frames and data: pages send: any web page can be one. It is
  // served only when configured (below).
  if (StartsWithNoCase(origin, "file://")) return true;
  for (std::string_view host : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    if (StartsWithNoCase(origin, host) && IsPortSuffix(origin.substr(host.size()))) return true;
  }
  for (const std::string& allowed : configured) {
    if (EqualsNoCase(origin, allowed)) return true;
  }
  return false;
}

void ServeTolvaneLocal(net::Request& req, net::Response& res) {
  static thread_local boost::uuids::random_generator generate;
  boost::uuids::uuid user = generate();
  auto upgraded = net::UpgradeSession(req, res, CheckLocalOrigin, std::make_shared<LocalSession>(user));
  if (!upgraded.ok()) PrintLine(upgraded.error().Message());
}

bool LocalHostAllowed(std::string_view host, uint16_t port, std::span<const std::string> configured) {
  for (const std::string& allowed : configured) {
    if (EqualsNoCase(host, allowed)) return true;
  }
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!StartsWithNoCase(host, name)) continue;
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;  // no browser leaves out a port other than 80
    if (port != 0 && rest == ":" + std::to_string(port)) return true;
  }
  return false;
}

net::HandlerFunc localCORSMiddleware(net::HandlerFunc next) {
  return [next = std::move(next)](net::Request& req, net::Response& res) {
    switch (OriginVerdict v = JudgeOrigin(req)) {
      case OriginVerdict::kRefused:
      case OriginVerdict::kForeignHost:
      case OriginVerdict::kCrossSite:
        return RefuseOrigin(res, v);
      case OriginVerdict::kAllowed:
        res.headers.Set("Access-Control-Allow-Origin", req.headers.Get("Origin"));
        res.headers.Set("Vary", "Origin");
        break;
      case OriginVerdict::kNone:
        res.headers.Set("Access-Control-Allow-Origin", "*");
        break;
    }
    if (req.method == "OPTIONS") {
      res.headers.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.headers.Set("Access-Control-Allow-Headers", "X-PINGOTHER, Content-Type, Authorization");
      res.WriteHeader(200);
      return;
    }
    next(req, res);
  };
}

std::unique_ptr<net::Router> NewLocalRouter() {
  auto r = std::make_unique<net::Router>();
  // Inline: the upgrade waits for nothing (the handshake goes on on the connection's strand).
  r->Handle("/", ServeTolvaneLocal, {}, net::Runs::kInline);
  r->Handle("/v1/projects/report", ConvertProjectToReportJSON, {"GET"});
  r->Handle("/v1/projects/json", ConvertProjectFromJSON, {"POST", "OPTIONS"}, net::RouteOptions::Upload());
  r->Handle("/v1/projects/json", ConvertProjectToJSON, {"GET"});
  r->Use(localCORSMiddleware);
  return r;
}

std::string AnnouncementTime() {
  auto now = std::chrono::system_clock::now();
  auto since = std::chrono::steady_clock::now() - kProcessStart;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  struct tm local {};
  localtime_r(&secs, &local);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  char zone[64];
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  char buf[192];
  std::snprintf(buf, sizeof buf, "%s.%09ld %s m=+%lld.%09lld", date, frac, zone,
                static_cast<long long>(mono / 1000000000), static_cast<long long>(mono % 1000000000));
  return buf;
}

namespace {

// Ends the announcer early when the service stops before a session was ever opened.
struct AnnouncerStop {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

AnnouncerStop& announcerStop() {
  static AnnouncerStop s;
  return s;
}

}  // namespace

void announcePort(uint16_t port) {
  AnnouncerStop& s = announcerStop();
  auto tick = std::chrono::steady_clock::now();
  for (;;) {
    tick += std::chrono::seconds(2);
    {
      std::unique_lock lock(s.mu);
      if (s.cv.wait_until(lock, tick, [&] { return s.stop; })) return;
    }
    if (Connected.load()) return;  // the desktop application found us: stop for good
    PrintLine("Port: " + std::to_string(port) + " " + AnnouncementTime());
  }
}

int RunLocal() {
  auto router = NewLocalRouter();
  net::ServerOptions options;
  options.host = "localhost";
  options.port = 0;
  // Socket I/O of every local connection runs on these threads, its requests on the session
  // threads: neither grows with the number of connections.
  options.io_threads = static_cast<int>(
      data_server::NumberSetting("TOLVANE_IO_THREADS", std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u)));
  options.session_threads = static_cast<int>(
      data_server::NumberSetting("TOLVANE_SESSION_THREADS", std::clamp(std::thread::hardware_concurrency(), 2u, 16u)));
  options.max_websockets = data_server::NumberSetting("TOLVANE_MAX_WEBSOCKETS", options.max_websockets);
  options.max_write_queue_bytes = data_server::NumberSetting("TOLVANE_MAX_WRITE_QUEUE_BYTES", options.max_write_queue_bytes);
  options.header_timeout = std::chrono::seconds(data_server::NumberSetting("TOLVANE_HEADER_TIMEOUT", 30));
  options.max_message_bytes = data_server::NumberSetting("TOLVANE_MAX_MESSAGE_BYTES", 64ull << 20);
  options.max_workers = data_server::NumberSetting("TOLVANE_MAX_WORKERS", options.max_workers);
  options.max_queue = data_server::NumberSetting("TOLVANE_MAX_QUEUE", options.max_queue);
  SetBodyLimits(options);
  // Served through the router, so that requests are routed before their bodies are read.
  net::Server server(options, *router);
  if (auto listened = server.Listen(); !listened.ok()) {
    std::fprintf(stderr, "%s\n", listened.error().what());
    std::fflush(stderr);
    return 2;
  }
  uint16_t port = server.Port();
  PrintLine("Port: " + std::to_string(port));
  {
    std::lock_guard lock(announcerStop().mu);
    announcerStop().stop = false;
  }
  std::thread announcer(announcePort, port);
  std::string err;
  {
    // Kept until every thread is joined: the grace and a second signal bound all of the end.
    StopSignalWatch watch([&server] { server.Stop(); }, StopGrace());
    if (auto served = server.Serve(); !served.ok()) err = std::move(served).error().Message();
    // Whatever ended serving, the sessions and handlers still use the router and the types:
    // close their connections, wake and join them before anything they use goes away.
    server.Stop();
    {
      std::lock_guard lock(announcerStop().mu);
      announcerStop().stop = true;
    }
    announcerStop().cv.notify_all();
    announcer.join();
    JoinServingThreads(0);
  }
  if (StopSignalTaken() == 0 && !err.empty()) return ServingFailed(err);
  return 0;
}

std::string ReplaceInvalidUTF8(std::string_view text) { return json::ReplaceInvalidUtf8(text, "+"); }

}  // namespace controllers
