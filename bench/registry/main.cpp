// bench_registry [--work DIR] [--seconds S] [--clients N] [--runs R] [--binary PATH]
//
// The project registry of cloud mode against the real binary: starts `tolvane` in cloud mode in
// DIR (PostgreSQL from PGHOST/PGPORT/PGUSER/PGPASSWORD, the account-service stand-in of the tests
// granting every right asked), then
//   upload:   POST /v1/projects/file of the 100,000-highlight project file that bench_snapshot
//             generates (converted into a fresh PostgreSQL database), R times;
//   download: GET /v1/projects/{uuid}/file of that project, R times;
//   creates:  N clients (default 8) POST /v1/projects back to back for S seconds (each makes a
//             registry row and a database).
// For upload and download it prints the best time and the service's peak resident memory while
// the request ran (its peak reset before each request), beside bench_snapshot's own PostgreSQL
// import and export steps run on the same machine at the same time as the reference.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "e2e/cloud_env.hpp"
#include "e2e/token.hpp"
#include "models/config.hpp"
#include "net/client/client.hpp"
#include "storage/connection.hpp"
#include "support/account_service.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Prints the reason with the program's name and ends the whole process with status 2, so a failed
// step never produces a partial report.
[[noreturn]] void Die(const std::string& what) {
  std::cerr << "bench_registry: " << what << std::endl;
  std::exit(2);
}

// Wall seconds since `since` on the steady clock, as a fraction, so that sub-second requests keep
// their precision.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Reads the whole file as raw bytes. The upload body embeds these bytes unchanged, so binary mode
// keeps line endings intact.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command and gives its standard output.
std::string Run(const std::string& cmd) {
  // Runs the command through the shell. The caller quotes paths in single quotes, because the
  // command line is built by joining strings.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Die("cannot run " + cmd);
  std::string out;
  char buf[4096];
  // Reads until fread returns zero, so the output of any length is collected in 4096-byte pieces.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A nonzero status from pclose (the command failed or was killed) stops the benchmark and shows
  // the output gathered so far.
  if (::pclose(p) != 0) Die("failed: " + cmd + "\n" + out);
  return out;
}

// bench_snapshot's step line: "seconds count peak-kB part1 part2".
double StepSeconds(const std::string& out) {
  // Only the last line counts. Trailing newlines are dropped first, so "1\n2.5 10 900 0 0\n" gives
  // "2.5 10 900 0 0" and 2.5 s.
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // With no newline left, find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
  // read as the line.
  std::istringstream last(text.substr(text.find_last_of('\n') + 1));
  // Stays 0 when the line is empty or does not start with a number.
  double s = 0;
  last >> s;
  return s;
}

// The service's peak resident set is reset before a request and read after it.
void ResetPeak(pid_t pid) {
  // Writing 5 to this proc file resets the process's VmHWM to its current resident set. The VmHWM
  // read after the request is then that request's peak.
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

// The 1, 5 and 15 minute load averages. They are printed before and after the run to show how busy
// the machine was. The result is "?" when fewer than three can be read.
std::string LoadAverage() {
  double l[3] = {0, 0, 0};
  // getloadavg returns how many samples it filled, so anything short of three is treated as
  // unavailable.
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// Command-line settings. `work` left empty means a per-process directory under the temp directory,
// removed at the end.
struct Options {
  std::string work;
  double seconds = 5;
  int clients = 8;
  int runs = 3;
  std::string binary;
};

// Marks where the single multipart part begins and ends in the upload body.
constexpr const char* kBoundary = "bench-registry-boundary";

}  // namespace

// The phases run strictly in order. The reference steps come first, then the service start,
// upload, download, the concurrent creates, the report, and the cleanup.
int main(int argc, char** argv) {
  Options o;
  // The default binary comes from a build-time constant, and --binary can override it.
  o.binary = bench::BinaryPath(TOLVANE_DEFAULT_BINARY);
  for (bench::Args a(argc, argv); a.Next();) {
    if (a.Is("--work")) {
      o.work = a.Value();
    } else if (a.Is("--seconds")) {
      o.seconds = std::stod(a.Value());
    } else if (a.Is("--clients")) {
      o.clients = std::stoi(a.Value());
    } else if (a.Is("--runs")) {
      o.runs = std::stoi(a.Value());
    } else if (a.Is("--binary")) {
      o.binary = a.Value();
    } else {
      Die("unknown option");
    }
  }
  // Without PostgreSQL the program exits with 0 and a note, so an environment with no database
  // does not count as a failure.
  if (!e2e::HavePostgres()) {
    std::printf("PGHOST is not set: the registry needs PostgreSQL; skipped\n");
    return 0;
  }
  // The process id in the name keeps concurrent runs from sharing a directory.
  fs::path dir = o.work.empty() ? fs::temp_directory_path() / ("bench-registry-" + std::to_string(::getpid())) : fs::path(o.work);
  // The temp-projects subdirectory is created up front, next to where the service is started.
  fs::create_directories(dir / "temp-projects");
  const std::string file = (dir / "project.tvn").string();
  const std::string json_file = (dir / "project.json").string();
  std::printf("load average before: %s (%u cores)\n", LoadAverage().c_str(), std::thread::hardware_concurrency());

  // The project of bench_snapshot, and its PostgreSQL import and export as the reference.
  Run(std::string("'") + TOLVANE_SNAPSHOT_BENCH + "' --step generate '" + file + "' '" + json_file + "'");
  // 1048576 bytes per MB, for the printed size only. The memory ratios use file_kb further down.
  const double file_mb = static_cast<double>(fs::file_size(file)) / 1048576.0;
  std::printf("project file %.1f MB (100,000 highlights, 10,000 memos, 1,000 brenks)\n", file_mb);

  // Reads the same environment variables as the service's configuration. Only PGHOST has no
  // default.
  models::PostgresSettings pg;
  pg.host = testdb::EnvOr("PGHOST");
  pg.port = testdb::EnvOr("PGPORT", "5432");
  pg.user = testdb::EnvOr("PGUSER", "postgres");
  pg.password = testdb::EnvOr("PGPASSWORD");
  pg.sslmode = testdb::EnvOr("PGSSLMODE", "disable");
  // Connects to the maintenance database "postgres", because CREATE DATABASE and DROP DATABASE
  // cannot run inside the databases they affect.
  auto admin = storage::OpenPostgres(models::BuildConnectionString(pg, "postgres", false), 1);
  if (!admin) Die("PostgreSQL: " + admin.error().Message());
  boost::uuids::random_generator gen;
  std::vector<std::string> made;
  // Each call creates a database with a random UUID name and records the name in `made`, so that
  // the final cleanup drops it.
  auto fresh = [&] {
    std::string name = boost::uuids::to_string(gen());
    // QuoteIdent is needed because a UUID contains hyphens and is not a bare SQL identifier.
    if (auto err = (*admin)->Exec("CREATE DATABASE " + storage::QuoteIdent(name)); !err.ok()) Die(err.error().Message());
    made.push_back(name);
    return name;
  };
  // The 1e9 starting value lets the first run's time always win the min.
  double ref_import = 1e9, ref_export = 1e9;
  std::string loaded;
  // Each import goes into a new empty database. `loaded` ends as the last one, which the export
  // runs then read.
  for (int i = 0; i < o.runs; ++i) {
    loaded = fresh();
    ref_import = std::min(ref_import, StepSeconds(Run(std::string("'") + TOLVANE_SNAPSHOT_BENCH + "' --step import postgres " +
                                                      loaded + " '" + json_file + "'")));
  }
  for (int i = 0; i < o.runs; ++i) {
    ref_export = std::min(ref_export, StepSeconds(Run(std::string("'") + TOLVANE_SNAPSHOT_BENCH + "' --step export postgres " + loaded)));
  }

  // The service, asking the stand-in, which grants whatever it is asked.
  testdb::AccountService account;
  // The TLS certificate files are written into the work directory, and the client trusts them as
  // its CA below.
  e2e::TestCert cert = e2e::CertIn(dir.string());
  if (auto c = e2e::MakeCertFiles(cert); !c.ok()) Die(c.error().Message());
  const uint16_t port = e2e::FreePort();
  auto env = e2e::CloudEnv(dir.string(), cert, port);
  // Points the service's privilege checks at the in-process account service, leaving every other
  // setting from CloudEnv as it is.
  for (auto& [k, v] : env) {
    if (k == "project_privilege_endpoint") v = account.Endpoint();
  }
  pid_t pid = bench::StartProcess(o.binary, dir.string(), env, bench::Output{-1, (dir / "stdout.txt").string()},
                                  bench::Output{-1, (dir / "stderr.txt").string()});
  net::ClientOptions tls;
  tls.tls = true;
  tls.ca_file = cert.cert;
  tls.server_name = "localhost";
  bool up = false;
  // Polls the health check for up to 500 tries, 20 ms apart (about 10 s plus connect time), using
  // a fresh client each try.
  for (int i = 0; i < 500 && !up; ++i) {
    net::HttpClient c("127.0.0.1", port, tls);
    net::HttpReply r;
    up = c.Get("/v1/healthcheck", r).ok() && r.status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) Die("the service did not start; see " + (dir / "stderr.txt").string());

  // A random user id, so this run's projects can be found and deleted by user_uuid at the end.
  const std::string user = boost::uuids::to_string(gen());
  net::Headers auth;
  // The bearer token carries the user id as its subject, and every request below sends it.
  auth.Add("Authorization", "Bearer " + e2e::MakeToken("HS256", R"({"sub":")" + user + R"("})"));
  // VmRSS before a request, so that memory above idle can be reported alongside the peak.
  auto idle_kb = [&] { return bench::StatusKB(pid, "VmRSS:"); };

  // Upload.
  std::string bytes = ReadFile(file);
  double up_best = 1e9;
  long up_peak = 0, up_idle = 0;
  std::string uuid;
  for (int i = 0; i < o.runs; ++i) {
    // One form-data part named tvnFile. The filename changes per run, and the closing delimiter is
    // the boundary followed by "--".
    std::string body = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"tvnFile\"; filename=\"upload-" +
                       std::to_string(i) + ".tvn\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" +
                       kBoundary + "--\r\n";
    net::Headers h = auth;
    h.Add("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    net::HttpClient c("127.0.0.1", port, tls);
    // Idle is read before the peak reset, so both figures belong to the same request.
    long idle = idle_kb();
    ResetPeak(pid);
    net::HttpReply r;
    auto t0 = Clock::now();
    auto sent = c.Do("POST", "/v1/projects/file", h, body, r);
    double s = Seconds(t0);
    // After the reset, VmHWM holds the highest resident set seen during this one request.
    long peak = bench::StatusKB(pid, "VmHWM:");
    // Success needs HTTP 200 and a "status":true field in the body. A reply that only has the
    // status code still fails.
    if (!sent.ok() || r.status != 200 || r.body.find("\"status\":true") == std::string::npos) {
      Die("upload failed: " + (sent.ok() ? r.body : sent.error().Message()));
    }
    // Each run creates a new project, and the uuid of the last upload is the one the download
    // fetches.
    uuid = std::string(boost::json::parse(r.body).at("project").at("project_uuid").as_string());
    if (s < up_best) up_best = s;
    // Keeps the lowest peak of the runs together with the idle figure of that same run, so the
    // "above idle" difference is taken within a single request.
    if (up_peak == 0 || peak < up_peak) {
      up_peak = peak;
      up_idle = idle;
    }
  }
  // Records this user as owner of the uploaded project with the account service before the
  // download asks for it.
  account.Grant(user, uuid, "owner");

  // Download.
  double down_best = 1e9;
  long down_peak = 0, down_idle = 0;
  // Kept to print the downloaded size, which can differ from the uploaded file's size.
  std::size_t down_bytes = 0;
  for (int i = 0; i < o.runs; ++i) {
    net::HttpClient c("127.0.0.1", port, tls);
    long idle = idle_kb();
    ResetPeak(pid);
    net::HttpReply r;
    auto t0 = Clock::now();
    // The empty body argument makes this a plain GET with the same bearer header.
    auto got = c.Do("GET", "/v1/projects/" + uuid + "/file", auth, {}, r);
    double s = Seconds(t0);
    long peak = bench::StatusKB(pid, "VmHWM:");
    if (!got.ok() || r.status != 200) Die("download failed: " + (got.ok() ? r.body : got.error().Message()));
    down_bytes = r.body.size();
    if (s < down_best) down_best = s;
    if (down_peak == 0 || peak < down_peak) {
      down_peak = peak;
      down_idle = idle;
    }
  }

  // Creates at N clients.
  std::vector<std::unique_ptr<net::HttpClient>> clients;
  // One persistent client per worker index, created before timing starts, so connection setup is
  // not counted in the create latencies.
  for (int i = 0; i < o.clients; ++i) clients.push_back(std::make_unique<net::HttpClient>("127.0.0.1", port, tls));
  // Per-client sequence numbers, so names run bench-3-0, bench-3-1 and so on for client 3.
  std::vector<int> counters(static_cast<std::size_t>(o.clients), 0);
  std::string first_failure;
  std::mutex failure_mu;
  // bench::Drive calls the lambda with a worker index for o.seconds and counts kOk and kFailed
  // results. Every create adds a registry row and a database.
  bench::RunResult creates = bench::Drive(o.clients, o.seconds, [&](int i) {
    net::HttpReply r;
    std::string name = "bench-" + std::to_string(i) + "-" + std::to_string(counters[static_cast<std::size_t>(i)]++);
    auto sent = clients[static_cast<std::size_t>(i)]->Do("POST", "/v1/projects", auth, R"({"name":")" + name + R"("})", r);
    if (sent.ok() && r.status == 200 && r.body.find("\"status\":true") != std::string::npos) return bench::Step::kOk;
    // Only the first failure text is kept, and the lock guards it against other workers writing at
    // the same moment.
    std::lock_guard lock(failure_mu);
    if (first_failure.empty()) first_failure = sent.ok() ? r.body : sent.error().Message();
    return bench::Step::kFailed;
  });
  // Percentiles come from these per-request latencies in milliseconds.
  std::vector<double> lat = creates.latencies_ms;

  // The memory ratios divide kB by kB. For example, a 40 MB file is 40960 kB, so the 4x target
  // allows 163840 kB above idle.
  const double file_kb = static_cast<double>(fs::file_size(file)) / 1024.0;
  std::printf("\nreference (bench_snapshot steps, best of %d, same run):\n", o.runs);
  std::printf("  PostgreSQL import (parse + Persist)          %8.3f s\n", ref_import);
  std::printf("  PostgreSQL export (Load + JSON text)         %8.3f s\n", ref_export);
  std::printf("\nservice (best of %d):\n", o.runs);
  std::printf("  upload   POST /v1/projects/file              %8.3f s  = %.2fx import (target 2x: %s)\n", up_best,
              up_best / ref_import, up_best <= 2 * ref_import ? "met" : "MISSED");
  std::printf("           peak RSS %.1f MB, %.1f MB above idle = %.2fx the file (target 4x: %s)\n", up_peak / 1024.0,
              (up_peak - up_idle) / 1024.0, (up_peak - up_idle) / file_kb, (up_peak - up_idle) <= 4 * file_kb ? "met" : "MISSED");
  std::printf("  download GET /v1/projects/{uuid}/file        %8.3f s  = %.2fx export (target 2x: %s), %.1f MB\n", down_best,
              down_best / ref_export, down_best <= 2 * ref_export ? "met" : "MISSED", static_cast<double>(down_bytes) / 1048576.0);
  std::printf("           peak RSS %.1f MB, %.1f MB above idle = %.2fx the file (target 4x: %s)\n", down_peak / 1024.0,
              (down_peak - down_idle) / 1024.0, (down_peak - down_idle) / file_kb,
              (down_peak - down_idle) <= 4 * file_kb ? "met" : "MISSED");
  // Failed requests are subtracted, so the rate counts only projects actually made.
  const std::size_t made_ok = creates.requests - creates.failures;
  // For example, 150 made in 5.0 s gives 30.0 creates/s, which meets the target of 20.
  const double rate = static_cast<double>(made_ok) / creates.seconds;
  std::printf("  creates  %d clients, %.1f s: %zu made, %zu failed = %.1f creates/s (target 20: %s), p50 %.1f ms, p99 %.1f ms\n",
              o.clients, creates.seconds, made_ok, creates.failures, rate, rate >= 20 ? "met" : "MISSED",
              bench::Percentile(lat, 0.5), bench::Percentile(lat, 0.99));
  if (!first_failure.empty()) std::printf("  first failure: %s\n", first_failure.c_str());
  std::printf("load average after: %s\n", LoadAverage().c_str());

  ::kill(pid, SIGTERM);
  // waitpid reaps the stopped service, so its connections are gone before the databases are
  // dropped.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The projects of this run, with their databases.
  auto rows = (*admin)->Query("SELECT project_uuid::text FROM projects WHERE user_uuid = ?::uuid", {user});
  if (rows) {
    // The projects' database names are their UUIDs, which is why the project_uuid text is used
    // directly as a database name.
    for (std::size_t i = 0; i < rows->Size(); ++i) made.push_back(*rows->At(i, 0).AsText());
  }
  (void)(*admin)->Exec("DELETE FROM projects WHERE user_uuid = ?::uuid", {user});
  // WITH (FORCE) ends any sessions still open on a database, so the drop does not fail on leftover
  // connections.
  for (const std::string& name : made) {
    (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + storage::QuoteIdent(name) + " WITH (FORCE)");
  }
  // A directory given with --work is kept for inspection, and only the per-process temp directory
  // is removed.
  if (o.work.empty()) fs::remove_all(dir);
  return 0;
}
