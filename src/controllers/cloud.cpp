#include "controllers/cloud.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "controllers/cloud_session.hpp"
#include "controllers/party_hook.hpp"
#include "controllers/projects.hpp"
#include "controllers/stop_signals.hpp"
#include "controllers/tickets.hpp"
#include "data_server/env/privilege.hpp"
#include "data_server/graphql_server.hpp"
#include "data_server/print.hpp"
#include "middleware/guards.hpp"
#include "models/config.hpp"
#include "net/dump.hpp"
#include "net/server.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"
#include "net/reply.hpp"

namespace controllers {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// The query text's parameter name at [begin, end) decoded the way QueryParam decodes it.
std::string DecodedName(std::string_view raw) {
  auto decoded = net::PercentDecode(raw, /*plus_is_blank=*/true);
  return decoded ? std::move(*decoded) : std::string(raw);
}

// The cores this process may run on. The I/O threads do the TLS work; more of them than cores
// only adds switches between them.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

void SetBodyLimits(net::ServerOptions& options) {
  options.body_limit = data_server::NumberSetting("TOLVANE_MAX_BODY_BYTES", 1 << 20);
  options.upload_limit = data_server::NumberSetting("TOLVANE_MAX_UPLOAD_BYTES", std::uint64_t(1) << 30);
  options.body_timeout = std::chrono::seconds(data_server::NumberSetting("TOLVANE_BODY_TIMEOUT", 60));
  options.upload_timeout = std::chrono::seconds(data_server::NumberSetting("TOLVANE_UPLOAD_TIMEOUT", 1800));
}

std::string RedactTicket(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  std::size_t start = 0;
  bool first = true;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    if (!first) out.push_back('&');
    first = false;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    if (DecodedName(name) == "ticket") {
      out.append(name);
      out.push_back('=');
      out.append(kRedacted);
    } else {
      out.append(pair);
    }
    start = amp + 1;
  }
  return out;
}

net::HandlerFunc httpLogger(net::HandlerFunc next) {
  return [next = std::move(next)](net::Request& req, net::Response& res) {
    static const std::vector<std::string> kRedact{"Authorization"};
    std::string dump;
    if (req.query.empty()) {
      dump = net::DumpRequest(req, kRedact);
    } else {
      // A ticket opens a WebSocket; it must not be readable in the log before it is used. The
      // parameter's name may come percent-encoded, so every query is looked at.
      std::string target = std::move(req.target);
      req.target = RedactTicket(target);
      dump = net::DumpRequest(req, kRedact);
      req.target = std::move(target);
    }
    // The routes that run on the I/O threads must not wait for the log file there.
    net::RunOffIoThread([dump = std::move(dump)] { utils::Log(dump); });
    next(req, res);
  };
}

net::HandlerFunc CORSMiddleware(net::HandlerFunc next) {
  return [next = std::move(next)](net::Request& req, net::Response& res) {
    res.headers.Set("Access-Control-Allow-Origin", models::WebClientURL);
    if (req.method == "OPTIONS") {
      res.headers.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      res.headers.Set("Access-Control-Allow-Headers", "X-PINGOTHER, Content-Type, Authorization");
      res.WriteHeader(200);
      return;
    }
    next(req, res);
  };
}

int ServingFailed(std::string_view error, const std::string& service_log) {
  data_server::PrintLine(error);
  utils::Log(error);
  struct stat log {}, err {};
  const bool log_is_stderr = ::stat(service_log.c_str(), &log) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                             log.st_dev == err.st_dev && log.st_ino == err.st_ino;
  if (!service_log.empty() && !log_is_stderr) {
    // A supervisor keeps standard error; whoever started the service by hand sees it there.
    std::string entry = utils::LogPrefix(std::time(nullptr));
    entry.append(error).push_back('\n');
    std::fputs(entry.c_str(), stderr);
    std::fflush(stderr);
  }
  return kServingFailedStatus;
}

std::string SessionLogDirectory(std::string_view logdir) {
  std::size_t slash = logdir.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(logdir.substr(0, slash));
}

utils::Result<void> PrepareCloudFiles() {
  // Required here rather than when the first live session asks for it: a missing LOGDIR would
  // otherwise end the service in the middle of serving everyone else.
  {
    const std::string v = utils::GetEnvVar("LOGDIR", true);
    const std::string dir = SessionLogDirectory(v);
    const std::string what = "LOGDIR is \"" + v + "\": the session logs go into the directory \"" + dir + "\", ";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) return utils::Error(what + "which does not exist.");
      return utils::Error(what + "which cannot be reached: " + std::strerror(err));
    }
    if (!S_ISDIR(st.st_mode)) return utils::Error(what + "which is not a directory.");
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return utils::Error(what + "which this process cannot write into.");
  }
  // Owner-only: the files in it are whole projects of users.
  if (::mkdir(kTempProjectsDir, 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return utils::Error(std::string("The directory \"") + kTempProjectsDir +
                        "\" for uploads and downloads cannot be made in the working directory: " + std::strerror(err));
  }
  struct stat st {};
  if (::stat(kTempProjectsDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return utils::Error(std::string("\"") + kTempProjectsDir +
                        "\" in the working directory must be a directory for uploads and downloads.");
  }
  // Files of uploads and downloads that a process killed half way left behind.
  if (std::size_t removed = RemoveLeftTempProjectFiles(); removed > 0) {
    utils::Log("Removed " + std::to_string(removed) + " file(s) that an earlier process left in " + kTempProjectsDir);
  }
  return utils::Ok();
}

void HealthCheck(net::Request&, net::Response& res) { res.WriteHeader(200); }

void NotImplemented(net::Request&, net::Response& res) {
  utils::RespondError(res, 501, "This route is not available in this version of the service.");
}

std::unique_ptr<net::Router> NewCloudRouter() {
  auto r = std::make_unique<net::Router>();
  r->Use(httpLogger);
  r->Use(CORSMiddleware);

  net::Router& tolvane = r->Group("/v1/tolvane");
  tolvane.Use(middleware::AccountJwtAuthentication);
  // The guard verifies an HMAC and the grant takes one lock: neither waits on anything, so they
  // run on the connection's I/O thread.
  tolvane.Handle("/ticket", GrantTicket, {"GET", "OPTIONS"}, net::Runs::kInline);
  tolvane.Handle("", ServeTolvane);  // the live WebSocket

  net::Router& projects = r->Group("/v1/projects");
  projects.Use(middleware::AccountJwtAuthentication);
  projects.Handle("", CreateProject, {"POST"});
  // Project files and project JSON come in whole: the upload limit and time bound.
  projects.Handle("/file", UploadFile, {"POST"}, net::RouteOptions::Upload());
  projects.Handle("/json", UploadJSON, {"POST"}, net::RouteOptions::Upload());
  projects.Handle("/{uuid}/json", GetProjectJSON, {"GET"});
  projects.Handle("/{uuid}/report", GetReportJSON, {"GET"});
  projects.Handle("/{uuid}/file", DownloadProject, {"GET", "OPTIONS"});
  projects.Handle("/saveas", CopyProject, {"POST"});
  projects.Handle("/{uuid}", RemoveProject, {"DELETE"});

  net::Router& internal = r->Group("/v1/internal");
  internal.Use(middleware::InternalAPIKey);
  internal.Handle("/partyhook", PartyHook, {"POST"});
  internal.Handle("/{user_uuid}/{project_uuid}", RemoveProjectOfUser, {"DELETE"});

  r->Handle("/v1/healthcheck", HealthCheck, {"GET"}, net::Runs::kInline);
  return r;
}

int RunCloud() {
  std::string logfile = utils::GetEnvVar("LOGFILE", true);
  if (auto opened = utils::OpenServiceLog(logfile); !opened.ok()) {
    utils::LogFatal("error opening file: " + opened.error().Message());
  }
  if (auto prepared = PrepareCloudFiles(); !prepared.ok()) {
    data_server::PrintLine(prepared.error().Message());
    utils::Log(prepared.error().Message());
    utils::CloseServiceLog();
    std::exit(1);
  }
  auto router = NewCloudRouter();

  net::TlsOptions tls;
  tls.cert_file = utils::GetEnvVar("TLS_CERT", true);
  tls.key_file = utils::GetEnvVar("TLS_KEY", true);
  std::string port = utils::GetEnvVar("PORT", true);
  tls.min_version = "TLS1.2";
  tls.cipher_list = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA";
  tls.groups = "P-521:P-384:P-256";
  tls.prefer_server_ciphers = true;
  tls.alpn = {"http/1.1"};

  net::ServerOptions options;
  options.host = "";
  options.tls = std::move(tls);
  options.io_threads = static_cast<int>(
      data_server::NumberSetting("TOLVANE_IO_THREADS", static_cast<std::uint64_t>(std::clamp(UsableCores(), 2, 16))));
  options.session_threads = static_cast<int>(data_server::NumberSetting(
      "TOLVANE_SESSION_THREADS", static_cast<std::uint64_t>(std::clamp(UsableCores(), 2, 16))));
  options.max_websockets = data_server::NumberSetting("TOLVANE_MAX_WEBSOCKETS", options.max_websockets);
  options.max_write_queue_bytes = data_server::NumberSetting("TOLVANE_MAX_WRITE_QUEUE_BYTES", options.max_write_queue_bytes);
  options.max_message_bytes = data_server::NumberSetting("TOLVANE_MAX_MESSAGE_BYTES", 64ull << 20);
  options.header_timeout = std::chrono::seconds(data_server::NumberSetting("TOLVANE_HEADER_TIMEOUT", 30));
  options.max_workers = data_server::NumberSetting("TOLVANE_MAX_WORKERS", options.max_workers);
  options.max_queue = data_server::NumberSetting("TOLVANE_MAX_QUEUE", options.max_queue);
  SetBodyLimits(options);
  unsigned port_number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  bool port_ok = ec == std::errc() && end == port.data() + port.size() && port_number <= 65535;

  data_server::PrintLine("Tolvane service is running on port " + port);
  std::string err;
  if (!port_ok) {
    err = "listen tcp: address tcp/" + port + ": unknown port";
  } else {
    options.port = static_cast<uint16_t>(port_number);
    net::Server server(std::move(options), *router);
    // Kept until every thread is joined: the grace and a second signal bound all of the end,
    // turns parked on the account service included; their questions are answered at once.
    StopSignalWatch watch([&server] {
      data_server::env::StopPrivilegeLookups();
      server.Stop();
    }, StopGrace());
    if (auto served = server.Serve(); !served.ok()) err = std::move(served).error().Message();
    // Handlers and connection loops use the router and the log: they end first.
    data_server::env::StopPrivilegeLookups();
    server.Stop();
    JoinServingThreads(0);
  }
  int status = 0;
  if (StopSignalTaken() == 0 && !err.empty()) status = ServingFailed(err, logfile);
  utils::CloseServiceLog();
  return status;
}

}  // namespace controllers
