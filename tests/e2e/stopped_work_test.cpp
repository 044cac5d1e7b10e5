// The conversions of the local service and the clients that leave them: a client that only shut
// its sending side gets the whole export; work the service stops answers with an error, never
// with a project whose lists read as empty; an import whose client left leaves no file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "import_body.hpp"
#include "json/writer.hpp"
#include "models/types/records.hpp"
#include "net/client/client.hpp"
#include "service.hpp"
#include "support/craft.hpp"
#include "support/result.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;
namespace types = models::types;
using namespace std::chrono_literals;

// A plain TCP connection to the service, for what a well-behaved client library never does.
class Socket {
 public:
  explicit Socket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Connected() const { return connected_; }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Our sending side only, as `nc -N` does once its input ends.
  bool ShutSending() { return ::shutdown(fd_, SHUT_WR) == 0; }
  // Everything until the service closes (or a minute without a byte).
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Drops the connection with a reset.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

json::Time At(std::int64_t i) {
  json::Time t;
  t.unix_seconds = 1700000000 + i;
  t.offset_seconds = 0;
  return t;
}

// An import of a project of `records` highlights and as many memos, with their brenks and sources.
std::string ImportBody(const std::string& path, std::int64_t records) {
  std::string out;
  json::Writer w(out);
  BeginImport(w, path);
  w.Key("brenks");
  w.BeginArray();
  for (std::int64_t i = 1; i <= 100; ++i) {
    types::Brenk{i, "ann", "#ff0000", std::nullopt, -1, "Code", 0, 0, At(i), std::nullopt}.WriteJSON(w);
  }
  w.EndArray();
  w.Key("sources");
  w.BeginArray();
  for (std::int64_t i = 1; i <= 100; ++i) types::Source{i, "ann", "doc", "Interview", At(i)}.WriteJSON(w);
  w.EndArray();
  w.Key("highlights");
  w.BeginArray();
  for (std::int64_t i = 1; i <= records; ++i) {
    types::Highlight{i, "author-" + std::to_string(i % 9), 1, i % 100 + 1, i % 100 + 1, i, 5, At(i), ""}.WriteJSON(w);
  }
  w.EndArray();
  w.Key("memos");
  w.BeginArray();
  const std::string paragraph(400, 'm');
  for (std::int64_t i = 1; i <= records; ++i) {
    types::Memo{i, "ann", paragraph + std::to_string(i), 1, i % 100 + 1, i, 5, At(i)}.WriteJSON(w);
  }
  w.EndArray();
  EndImport(w);
  return out;
}

std::string Host(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

std::string PostRequest(uint16_t port, const std::string& body) {
  return "POST /v1/projects/json HTTP/1.1\r\n" + Host(port) + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class StoppedWorkTest : public ::testing::Test {
 protected:
  void SetUp() override { service_ = Service::Local(dir_.Path()); }

  bj::value Import(const std::string& body) {
    net::ClientOptions o;
    o.timeout = std::chrono::minutes(5);
    net::HttpClient http("127.0.0.1", service_->Port(), o);
    net::HttpReply reply;
    net::Headers headers;
    headers.Set("Content-Type", "application/json");
    EXPECT_OK(http.Do("POST", "/v1/projects/json", headers, body, reply));
    return bj::parse(reply.body);
  }

  TempDir dir_;
  std::unique_ptr<Service> service_;
};

// The reply of a half-closed client: an interim 100 Continue may come first (HTTP/1.1 clients
// skip it), then the whole reply, its body as long as it says.
std::string WholeBody(const std::string& reply) {
  std::string_view rest = reply;
  constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
  if (rest.starts_with(kInterim)) rest.remove_prefix(kInterim.size());
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest.substr(0, 300);
  const auto end = rest.find("\r\n\r\n");
  if (end == std::string_view::npos) return {};
  const std::string_view head = rest.substr(0, end);
  const auto at = head.find("Content-Length: ");
  EXPECT_NE(at, std::string_view::npos) << head;
  std::string_view body = rest.substr(end + 4);
  if (at != std::string_view::npos) {
    EXPECT_EQ(std::to_string(body.size()), head.substr(at + 16, head.find("\r\n", at) - at - 16)) << "a cut reply";
  }
  return std::string(body);
}

// A client that sends its request and shuts its sending side (`nc -N`) waits for the reply: the
// export of a project that takes many of the service's looks at the connection comes whole.
TEST_F(StoppedWorkTest, AHalfClosedClientGetsTheWholeExport) {
  const std::string path = dir_.File("large.tvn");
  constexpr std::int64_t kRecords = 30000;
  bj::value imported = Import(ImportBody(path, kRecords));
  ASSERT_EQ(bj::serialize(imported), R"({"message":"Project json persisted successfully.","status":true})");
  for (const char* route : {"/v1/projects/json", "/v1/projects/report"}) {
    SCOPED_TRACE(route);
    Socket client(service_->Port());
    ASSERT_TRUE(client.Connected());
    client.Send(std::string("GET ") + route + "?name=" + path + " HTTP/1.1\r\n" + Host(service_->Port()) + "\r\n");
    ASSERT_TRUE(client.ShutSending());
    const std::string body = WholeBody(client.ReadAll());
    boost::system::error_code ec;
    bj::value doc = bj::parse(body, ec);
    ASSERT_FALSE(ec) << body.substr(0, 300);
    bj::object& project = std::string_view(route) == "/v1/projects/json" ? doc.as_object() : doc.at("project").as_object();
    for (const auto& [key, list] : project) EXPECT_TRUE(list.is_array()) << key << " is " << bj::serialize(list).substr(0, 50);
    EXPECT_EQ(project.at("highlights").as_array().size(), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(project.at("memos").as_array().size(), static_cast<std::size_t>(kRecords));
  }
}

// A read stopped by the bound of one value fails the export: the lists before and after it are
// never sent as a project whose list reads as empty.
TEST_F(StoppedWorkTest, AStoppedExportAnswersAnErrorAndNoList) {
  service_ = Service::Local(dir_.Path(), {{"TOLVANE_MAX_VALUE_BYTES", "65536"}});
  const std::string path = dir_.File("big-value.tvn");
  testdb::CraftProject(path, {"INSERT INTO tbl_chat (id, author, message, timestamp) VALUES "
                              "(1, 'eve', printf('%.*c', 100000, 'x'), '2024-01-01 00:00:00+00:00')"});
  for (const char* route : {"/v1/projects/json", "/v1/projects/report"}) {
    SCOPED_TRACE(route);
    net::HttpClient http("127.0.0.1", service_->Port());
    net::HttpReply reply;
    ASSERT_OK(http.Get(std::string(route) + "?name=" + path, reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.find("null"), std::string::npos) << reply.body.substr(0, 300);
    boost::system::error_code ec;
    bj::value v = bj::parse(reply.body, ec);
    ASSERT_FALSE(ec) << reply.body.substr(0, 300);
    ASSERT_TRUE(v.is_object());
    ASSERT_NE(v.as_object().if_contains("status"), nullptr) << reply.body.substr(0, 300);
    EXPECT_EQ(v.at("status"), bj::value(false));
    EXPECT_NE(std::string(v.at("message").as_string()).find("TOLVANE_MAX_VALUE_BYTES"), std::string::npos)
        << reply.body;
  }
}

// An import whose client reset its connection once the body was in, while the records are
// stored: the file it made is removed, nothing of it left behind.
TEST_F(StoppedWorkTest, AnImportWhoseClientLeftLeavesNoFile) {
  const std::string path = dir_.File("left.tvn");
  Socket client(service_->Port());
  ASSERT_TRUE(client.Connected());
  client.Send(PostRequest(service_->Port(), ImportBody(path, 60000)));
  // The file is made once the body is read and checked: the handler runs.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(std::filesystem::exists(path)) << "the import never began";
  client.Reset();
  // The stopped import removes its file; a finished one would leave it for good.
  const auto gone_by = std::chrono::steady_clock::now() + 120s;
  while (std::filesystem::exists(path) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(path)) << "the import ran to its end";
  for (const char* suffix : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;
  // The service goes on: the same import, waited for, is stored whole.
  bj::value again = Import(ImportBody(path, 10));
  EXPECT_EQ(bj::serialize(again), R"({"message":"Project json persisted successfully.","status":true})");
}

}  // namespace
}  // namespace e2e
