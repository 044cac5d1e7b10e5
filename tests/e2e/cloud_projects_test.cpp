// The project routes of the running cloud service: every handler's success and messages, with the
// registry rows and the projects' databases checked in PostgreSQL afterwards, round trips of a
// project file and of JSON through the cloud, hostile uploads, and concurrent creates. The account
// service is the stand-in of the tests.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cloud.hpp"
#include "models/db_wrapper.hpp"
#include "models/snapshot.hpp"
#include "seed.hpp"
#include "storage/connection.hpp"
#include "support/account_service.hpp"
#include "support/databases.hpp"
#include "support/craft.hpp"
#include "support/proc_status.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string NewUUID() {
  static thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

std::string TokenOf(const std::string& user) {
  return "Bearer " + MakeToken("HS256", R"({"sub":")" + user + R"("})");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The snapshot of a project file as JSON text.
std::string FileSnapshot(const std::string& path) {
  models::DBWrapper w = models::NewDBWrapper("sqlite3");
  if (auto err = w.Open(path, ""); !err.ok()) {
    ADD_FAILURE() << err.error().Message();
    return "";
  }
  models::TolvaneProject p;
  (void)p.Load(*w.DB());
  (void)w.Close();
  return p.ToJSON();
}

const char* kBoundary = "tvn-boundary-3b1f";

std::string Multipart(const std::string& field, const std::string& filename, std::string_view content) {
  std::string body = std::string("--") + kBoundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(content);
  body += std::string("\r\n--") + kBoundary + "--\r\n";
  return body;
}

class CloudProjectsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HavePostgres()) return;
    account_ = new testdb::AccountService();
    service_ = new CloudService({{"project_privilege_endpoint", account_->Endpoint()},
                                 {"TOLVANE_MAX_UPLOAD_BYTES", std::to_string(kUploadLimit)},
                                 {"TOLVANE_PRIVILEGE_TIMEOUT", "5"}});
    fs::create_directory(service_->Dir() + "/temp-projects");
    auto db = storage::OpenPostgres(testdb::PostgresDatabases::ConnInfo("postgres"), 2);
    if (db.ok()) registry_ = new std::shared_ptr<storage::Connection>(*db);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete account_;
    account_ = nullptr;
    if (registry_ != nullptr) {
      // The projects these tests made, with their databases.
      auto rows = (*registry_)->Query("SELECT project_uuid::text FROM projects WHERE user_uuid::text = ANY(string_to_array(?, ','))",
                                      {Users()});
      if (rows.ok()) {
        for (std::size_t i = 0; i < rows->Size(); ++i) {
          (void)(*registry_)->Exec("DROP DATABASE IF EXISTS " + storage::QuoteIdent(*rows->At(i, 0).AsText()) + " WITH (FORCE)");
        }
      }
      (void)(*registry_)->Exec("DELETE FROM projects WHERE user_uuid::text = ANY(string_to_array(?, ','))", {Users()});
      delete registry_;
      registry_ = nullptr;
    }
  }
  void SetUp() override {
    if (service_ == nullptr) GTEST_SKIP() << "no PostgreSQL in the test environment";
    ASSERT_NE(registry_, nullptr);
    user_ = NewUser();
    token_ = TokenOf(user_);
  }

  static std::string NewUser() {
    std::string u = NewUUID();
    std::lock_guard lock(users_mu_);
    users_.push_back(u);
    return u;
  }
  static std::string Users() {
    std::lock_guard lock(users_mu_);
    std::string out;
    for (const auto& u : users_) out += (out.empty() ? "" : ",") + u;
    return out;
  }

  net::HttpReply Call(std::string_view method, const std::string& target, std::string_view body = {},
                      const std::string& token = "", const std::string& content_type = "") {
    net::Headers h;
    h.Add("Authorization", token.empty() ? token_ : token);
    if (!content_type.empty()) h.Add("Content-Type", content_type);
    return service_->Request(method, target, h, body);
  }
  net::HttpReply Internal(std::string_view method, const std::string& target) {
    net::Headers h;
    h.Add("Authorization", "Bearer " + std::string(kInternalKey));
    return service_->Request(method, target, h);
  }
  // A registry-form reply: status 200 and its JSON.
  static boost::json::object Registry(const net::HttpReply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(r.body.empty());
    if (r.body.empty()) return {};
    EXPECT_EQ(r.body.back(), '\n');
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
  static void ExpectRefused(const net::HttpReply& r, std::string_view message) {
    EXPECT_EQ(r.body, std::string(R"({"message":")") + std::string(message) + R"(","status":false})" + "\n");
    EXPECT_EQ(r.status, 200);
  }
  static void ExpectRefusedStartingWith(const net::HttpReply& r, std::string_view start) {
    boost::json::object o = Registry(r);
    EXPECT_EQ(o["status"], boost::json::value(false)) << r.body;
    std::string message(o["message"].is_string() ? std::string_view(o["message"].as_string()) : "");
    EXPECT_EQ(message.rfind(start, 0), 0u) << message;
    EXPECT_FALSE(o.contains("project"));
  }
  static void ExpectError(const net::HttpReply& r, int status, std::string_view message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, std::string(R"({"message":")") + std::string(message) + R"("})" + "\n");
  }

  // The project UUID of a successful registry reply with that message.
  std::string Made(const net::HttpReply& r, std::string_view message, std::string_view name,
                   const std::string& owner = "") {
    boost::json::object o = Registry(r);
    EXPECT_EQ(o["status"], boost::json::value(true)) << r.body;
    EXPECT_EQ(o["message"], boost::json::value(message)) << r.body;
    if (!o.contains("project") || !o["project"].is_object()) {
      ADD_FAILURE() << "no project in " << r.body;
      return "";
    }
    const boost::json::object& p = o["project"].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : p) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"project_uuid", "name", "created_at", "shared_count"}));
    EXPECT_EQ(p.at("name"), boost::json::value(name));
    std::string uuid(p.at("project_uuid").as_string());
    EXPECT_EQ(RowsOf(owner.empty() ? user_ : owner, "project_uuid = ?::uuid", {uuid}), 1) << "the row of " << uuid;
    EXPECT_TRUE(DatabaseExists(uuid)) << uuid;
    return uuid;
  }

  static std::int64_t RowsOf(const std::string& user, const std::string& where = "TRUE",
                             storage::Values args = {}) {
    args.insert(args.begin(), user);
    auto v = (*registry_)->QueryScalar("SELECT count(*) FROM projects WHERE user_uuid = ?::uuid AND " + where, args);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().Message());
    return v.ok() ? v->AsInt().value_or(-1) : -1;
  }
  static bool DatabaseExists(const std::string& name) {
    auto v = (*registry_)->QueryScalar("SELECT count(*) FROM pg_database WHERE datname = ?", {name});
    return v.ok() && v->AsInt().value_or(0) == 1;
  }
  static std::int64_t ProjectDatabases() {
    auto v = (*registry_)->QueryScalar("SELECT count(*) FROM pg_database WHERE datname ~ '^[0-9a-f-]{36}$'");
    return v.ok() ? v->AsInt().value_or(-1) : -1;
  }
  // The names of the project databases there are now, joined by commas.
  static std::string ProjectDatabaseNames() {
    auto v = (*registry_)->QueryScalar(
        "SELECT coalesce(string_agg(datname, ','), '') FROM pg_database WHERE datname ~ '^[0-9a-f-]{36}$'");
    return v.ok() ? v->AsText().value_or("") : "";
  }
  // Project databases made since `before` that no registry entry names: what a failed upload or
  // copy would leave behind. Other suites share the server and make and remove projects of their
  // own meanwhile, so a database is only counted once it has gone a while without its entry (an
  // entry is committed just after its database is made).
  static std::int64_t OrphanDatabasesSince(const std::string& before) {
    std::int64_t n = -1;
    for (int i = 0; i < 30 && n != 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto v = (*registry_)->QueryScalar(
          "SELECT count(*) FROM pg_database WHERE datname ~ '^[0-9a-f-]{36}$' "
          "AND datname NOT IN (SELECT project_uuid::text FROM projects) "
          "AND datname <> ALL (string_to_array(?, ','))",
          {before});
      n = v.ok() ? v->AsInt().value_or(-1) : -1;
    }
    return n;
  }
  static std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(service_->Dir() + "/temp-projects")) out.push_back(e.path().string());
    return out;
  }

  std::string CreateNamed(const std::string& name) {
    return Made(Call("POST", "/v1/projects", R"({"name":")" + name + R"("})"), "Project has been created.", name);
  }
  // A project file with the fixture records, and brenks, a source, highlights and a memo besides.
  std::string SeededFile(const std::string& name) {
    std::string path = dir_.File(name);
    SeedProject(path);
    auto db = storage::OpenSQLite(path);
    EXPECT_TRUE(db.ok());
    for (const char* sql : {
             R"(INSERT INTO tbl_brenk ("brenkId",author,color,description,"parentBrenkId",title,x,y,timestamp) VALUES )"
             R"((10,'ann','#ff0000','first code',-1,'Code A',1,2,'2024-05-01 10:20:30+00:00'),)"
             R"((11,'ann','#00ff00',NULL,10,'Code B',3,4,'2024-05-01 10:20:31.5+00:00'))",
             R"(INSERT INTO tbl_source ("sourceId",author,icon,title,timestamp) VALUES (1,'ann','doc','Interview 1','2024-05-01 10:00:00+00:00'))",
             R"(INSERT INTO tbl_highlight ("highlightId",author,"questionId","brenkId","sourceId",start,length,timestamp) VALUES )"
             R"((100,'ann',1,10,1,5,20,'2024-05-02 09:00:00+00:00'),(101,'bob',1,11,1,30,12,'2024-05-02 09:01:00+00:00'))",
             R"(INSERT INTO tbl_memo ("memoId",author,content,"questionId","sourceId",start,length,timestamp) VALUES )"
             R"((7,'ann','a thought',1,1,5,20,'2024-05-03 08:00:00+00:00'))",
         }) {
      EXPECT_TRUE((*db)->Exec(sql).ok()) << sql;
    }
    (void)(*db)->Close();
    return path;
  }

  static constexpr std::size_t kUploadLimit = 4u << 20;
  static inline CloudService* service_ = nullptr;
  static inline testdb::AccountService* account_ = nullptr;
  static inline std::shared_ptr<storage::Connection>* registry_ = nullptr;
  static inline std::mutex users_mu_;
  static inline std::vector<std::string> users_;
  std::string user_;
  std::string token_;
  TempDir dir_;
};

TEST_F(CloudProjectsTest, CreateProject) {
  std::string given = NewUUID();
  net::HttpReply r = Call("POST", "/v1/projects",
                          R"({"name":"Interviews","project_uuid":")" + given + R"(","shared_count":4,"user_uuid":")" +
                              NewUUID() + R"("})");
  std::string uuid = Made(r, "Project has been created.", "Interviews");
  EXPECT_NE(uuid, given);
  boost::json::object o = Registry(r);
  EXPECT_EQ(o["project"].as_object()["shared_count"], boost::json::value(4));
  // The owner is the token's user, whatever the body says; it is not shown.
  EXPECT_EQ(r.body.find(user_), std::string::npos);

  ExpectRefused(Call("POST", "/v1/projects", R"({"name":"Interviews"})"), "User already has a project with this name.");
  ExpectRefused(Call("POST", "/v1/projects", R"({"name":""})"), "Project name is missing.");
  ExpectRefused(Call("POST", "/v1/projects", R"({})"), "Project name is missing.");
  ExpectRefusedStartingWith(Call("POST", "/v1/projects", "not json"), "Invalid request");
  ExpectRefusedStartingWith(Call("POST", "/v1/projects", R"({"name":5})"), "Invalid request");
  ExpectRefusedStartingWith(Call("POST", "/v1/projects", R"({"name":"x","project_uuid":"nope"})"), "Invalid request");
  ExpectRefusedStartingWith(Call("POST", "/v1/projects", R"(["name"])"), "Invalid request");
  EXPECT_EQ(RowsOf(user_), 1);
  // Another owner may use the name.
  std::string other = NewUser();
  Made(Call("POST", "/v1/projects", R"({"name":"Interviews"})", TokenOf(other)), "Project has been created.", "Interviews",
       other);
}

// The web client is another site than the service and says so in its requests: it is served.
TEST_F(CloudProjectsTest, TheWebClientIsAnotherSite) {
  net::Headers h;
  h.Add("Authorization", token_);
  h.Add("Origin", std::string(kWebClient));
  h.Add("Sec-Fetch-Site", "cross-site");
  h.Add("Sec-Fetch-Mode", "cors");
  h.Add("Sec-Fetch-Dest", "empty");
  net::HttpReply r = service_->Request("POST", "/v1/projects", h, R"({"name":"From the web client"})");
  Made(r, "Project has been created.", "From the web client");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), kWebClient);
}

// A request that passes the token guard as a WebSocket upgrade carries no user: every project
// route refuses it before touching the registry, the account service or a file.
TEST_F(CloudProjectsTest, RequestsWithoutAUserAreRefused) {
  std::string project = CreateNamed("Mine");
  account_->Grant(user_, project, "owner");
  std::size_t asked = account_->Requests().size();
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/projects", R"({"name":"Sneaky"})"},
      {"POST", "/v1/projects/saveas", R"({"name":"Sneaky","orig_project_uuid":")" + project + R"("})"},
      {"POST", "/v1/projects/file", Multipart("tvnFile", "Sneaky.tvn", "x")},
      {"POST", "/v1/projects/json", R"({"name":"Sneaky","project_json":{}})"},
      {"DELETE", "/v1/projects/" + project, ""},
      {"GET", "/v1/projects/" + project + "/json", ""},
      {"GET", "/v1/projects/" + project + "/report", ""},
      {"GET", "/v1/projects/" + project + "/file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    net::Headers ws;
    ws.Add("Upgrade", "websocket");
    ws.Add("Sec-Websocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    ws.Add("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    net::HttpReply r = service_->Request(c.method, c.target, ws, c.body);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"message\":\"Missing auth token\",\"status\":false}\n");
  }
  EXPECT_EQ(account_->Requests().size(), asked) << "the account service was asked";
  EXPECT_EQ(RowsOf(user_), 1);
  EXPECT_TRUE(DatabaseExists(project));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(CloudProjectsTest, CopyProject) {
  std::string origin = Made(Call("POST", "/v1/projects/json",
                                 R"({"name":"Origin","project_json":{"groups":[{"id":3,"description":"g"}]}})"),
                            "Project json persisted successfully.", "Origin");
  // The copier is another user, with a right from the account service.
  std::string copier = NewUser();
  std::string copier_token = TokenOf(copier);
  auto copy = [&](const std::string& body) { return Call("POST", "/v1/projects/saveas", body, copier_token); };
  std::string body = R"({"name":"Copy","orig_project_uuid":")" + origin + R"("})";

  ExpectRefused(copy(body), "User does not have acces to the project");
  EXPECT_EQ(RowsOf(copier), 0);
  ExpectRefusedStartingWith(copy("{"), "Invalid request");
  ExpectRefusedStartingWith(copy(R"({"name":"Copy","orig_project_uuid":"not-a-uuid"})"), "Invalid request");

  std::string unknown = NewUUID();
  account_->Grant(copier, unknown, "read");
  ExpectRefused(copy(R"({"name":"Copy","orig_project_uuid":")" + unknown + R"("})"), "Original project not found.");
  EXPECT_EQ(RowsOf(copier), 0);

  account_->Grant(copier, origin, "read");
  std::string made = Made(copy(body), "Project has been created.", "Copy", copier);
  ExpectRefused(copy(body), "User already has a project with this name.");
  ExpectRefused(copy(R"({"name":"","orig_project_uuid":")" + origin + R"("})"), "Project name is missing.");

  account_->Grant(copier, made, "owner");
  account_->Grant(user_, origin, "owner");
  net::HttpReply a = Call("GET", "/v1/projects/" + origin + "/json");
  net::HttpReply b = Call("GET", "/v1/projects/" + made + "/json", "", copier_token);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  EXPECT_NE(a.body.find(R"("groups":[{"id":3,"description":"g"}])"), std::string::npos) << a.body;
}

TEST_F(CloudProjectsTest, UploadFileAndDownloadItAgain) {
  std::string file = SeededFile("Field notes.tvn");
  std::string expected = FileSnapshot(file);
  std::string bytes = ReadAll(file);
  net::HttpReply r = Call("POST", "/v1/projects/file", Multipart("tvnFile", "notes/Field notes.tvn", bytes), "",
                          std::string("multipart/form-data; boundary=") + kBoundary);
  std::string uuid = Made(r, "Project converted successfully", "Field notes.tvn");
  EXPECT_TRUE(TempFiles().empty());

  account_->Grant(user_, uuid, "write");
  net::HttpReply json = Call("GET", "/v1/projects/" + uuid + "/json");
  ASSERT_EQ(json.status, 200) << json.body;
  EXPECT_EQ(json.body, expected + "\n");

  net::HttpReply down = Call("GET", "/v1/projects/" + uuid + "/file");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.headers.Get("Content-Length"), std::to_string(down.body.size()));
  EXPECT_FALSE(down.headers.Get("Last-Modified").empty());
  EXPECT_EQ(down.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(down.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(down.headers.Has("Content-Disposition"));
  EXPECT_EQ(down.body.rfind("SQLite format 3", 0), 0u);
  std::string again = dir_.File("downloaded.tvn");
  WriteAll(again, down.body);
  EXPECT_EQ(FileSnapshot(again), expected) << "the downloaded file opens as the same project";
  EXPECT_TRUE(TempFiles().empty());

  net::Headers range;
  range.Add("Authorization", token_);
  range.Add("Range", "bytes=0-15");
  net::HttpReply part = service_->Request("GET", "/v1/projects/" + uuid + "/file", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string("SQLite format 3") + '\0');
  EXPECT_EQ(part.headers.Get("Content-Range").rfind("bytes 0-15/", 0), 0u);
  EXPECT_TRUE(TempFiles().empty());

  // A second upload of the same file name is refused by the name rule, and leaves nothing.
  ExpectRefused(Call("POST", "/v1/projects/file", Multipart("tvnFile", "Field notes.tvn", bytes), "",
                     std::string("multipart/form-data; boundary=") + kBoundary),
                "User already has a project with this name.");
  EXPECT_EQ(RowsOf(user_), 1);
  EXPECT_TRUE(TempFiles().empty());
}

// The service log's entry of the request that carried the header "X-Test-Mark: mark": from its
// date to the line end after the body (the header lines inside end with "\r\n").
std::string LoggedEntry(const std::string& log, const std::string& mark) {
  std::size_t at = log.find("X-Test-Mark: " + mark + "\r\n");
  if (at == std::string::npos) return "";
  std::size_t begin = log.rfind(" HTTP/1.1\r\n", at);
  begin = begin == std::string::npos ? 0 : log.rfind('\n', begin);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::size_t end = log.find('\n', log.find("\r\n\r\n", at) + 4);
  return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Uploads are whole projects of users: the log shows their size and file name, never their
// bytes. Other bodies are shown up to a few KiB of log text, escapes included.
TEST_F(CloudProjectsTest, TheLogShowsNoUploadAndAFewKiBOfOtherBodies) {
  const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  const std::string bytes = ReadAll(SeededFile("Secret interviews.tvn"));
  struct Case {
    const char* name;
    std::string target;
    std::string content_type;
    std::string body;
    std::string shown;  // what stands for the body in the entry
  };
  const std::string file_body = Multipart("tvnFile", "/home/ann/Secret interviews.tvn", bytes);
  const std::string json_body = R"({"name":"Secret JSON","project_json":{"groups":[{"id":1,"description":"private words"}]}})";
  const std::vector<Case> cases = {
      {"project file", "/v1/projects/file", multipart, file_body,
       "[upload body not shown: " + std::to_string(file_body.size()) + " bytes, file \"Secret interviews.tvn\"]"},
      {"project JSON", "/v1/projects/json", "application/json", json_body,
       "[upload body not shown: " + std::to_string(json_body.size()) + " bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = NewUUID();
    net::Headers h;
    h.Add("Authorization", token_);
    h.Add("Content-Type", c.content_type);
    h.Add("X-Test-Mark", mark);
    net::HttpReply r = service_->Request("POST", c.target, h, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string entry = LoggedEntry(service_->Log(), mark);
    ASSERT_FALSE(entry.empty()) << "no dump of the request";
    EXPECT_EQ(entry.substr(entry.find("\r\n\r\n") + 4), c.shown) << entry.substr(0, 400);
    for (const char* secret : {"SQLite format 3", "private words", "Secret JSON", "ann"}) {
      EXPECT_EQ(entry.find(secret), std::string::npos) << secret;
    }
  }

  // A body of control bytes is escaped four characters per byte; the entry stays a few KiB.
  const std::string mark = NewUUID();
  net::Headers h;
  h.Add("Authorization", token_);
  h.Add("X-Test-Mark", mark);
  (void)service_->Request("POST", "/v1/projects", h, std::string(100000, '\x01'));
  std::string entry = LoggedEntry(service_->Log(), mark);
  ASSERT_FALSE(entry.empty()) << "no dump of the request";
  std::string body = entry.substr(entry.find("\r\n\r\n") + 4);
  EXPECT_LE(body.size(), 4096u + 64u);
  EXPECT_EQ(body.rfind("\\x01\\x01", 0), 0u) << body.substr(0, 40);
  EXPECT_NE(body.find("more bytes not shown]"), std::string::npos) << body.substr(body.size() - 80);
}

// Names the registry cannot hold, whichever way they come in, are refused with a message of
// their own before any database work; nothing is made.
TEST_F(CloudProjectsTest, NamesTheRegistryCannotHoldAreRefused) {
  std::string origin = CreateNamed("Source");
  account_->Grant(user_, origin, "owner");
  const std::string kLong = "Project name is too long (at most 255 characters).";
  const std::string kControl = "Project name must not contain control characters.";
  const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  auto json_name = [](const std::string& name) { return boost::json::serialize(boost::json::value(name)); };
  const std::string big(600 * 1000, 'n');
  struct Case {
    std::string what;
    std::function<net::HttpReply()> call;
    std::string message;
  };
  std::vector<Case> cases = {
      {"create, long", [&] { return Call("POST", "/v1/projects", R"({"name":)" + json_name(big) + "}"); }, kLong},
      {"create, 256 characters",
       [&] { return Call("POST", "/v1/projects", R"({"name":)" + json_name(std::string(256, 'x')) + "}"); }, kLong},
      {"create, NUL", [&] { return Call("POST", "/v1/projects", R"({"name":"a\u0000b"})"); }, kControl},
      {"create, escape", [&] { return Call("POST", "/v1/projects", R"({"name":"\u001b[2Jwiped"})"); }, kControl},
      {"copy, line end",
       [&] { return Call("POST", "/v1/projects/saveas", R"({"name":"two\nlines","orig_project_uuid":")" + origin + R"("})"); },
       kControl},
      {"copy, long",
       [&] { return Call("POST", "/v1/projects/saveas", R"({"name":)" + json_name(big) + R"(,"orig_project_uuid":")" + origin + R"("})"); },
       kLong},
      {"JSON upload, a megabyte",
       [&] { return Call("POST", "/v1/projects/json", R"({"name":)" + json_name(std::string(1 << 20, 'j')) + R"(,"project_json":{}})"); },
       kLong},
      {"JSON upload, NUL", [&] { return Call("POST", "/v1/projects/json", R"({"name":"x\u0000y","project_json":{}})"); }, kControl},
      {"file upload, NUL in the file name",
       [&] { return Call("POST", "/v1/projects/file", Multipart("tvnFile", std::string("evil\0.tvn", 9), "x"), "", multipart); },
       kControl},
      {"file upload, long file name",
       [&] { return Call("POST", "/v1/projects/file", Multipart("tvnFile", std::string(300, 'f') + ".tvn", "x"), "", multipart); },
       kLong},
  };
  std::int64_t rows = RowsOf(user_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRefused(c.call(), c.message);
  }
  EXPECT_EQ(RowsOf(user_), rows);
  EXPECT_TRUE(TempFiles().empty());
  std::string log = service_->Log();
  EXPECT_EQ(log.find("index row"), std::string::npos);
}

// A step that fails on the server keeps its detail (the engine's text, the server's host and
// port) in the service log; the reply names the step and what the client can do.
TEST_F(CloudProjectsTest, FailedStepsTellTheirDetailOnlyToTheLog) {
  std::string origin = CreateNamed("Lost database");
  account_->Grant(user_, origin, "owner");
  ASSERT_TRUE((*registry_)->Exec("DROP DATABASE " + storage::QuoteIdent(origin)).ok());
  net::HttpReply r = Call("POST", "/v1/projects/saveas", R"({"name":"Copy of lost","orig_project_uuid":")" + origin + R"("})");
  ExpectRefused(r, "Failed to copy project to new destination. A server error occurred; please retry later.");
  EXPECT_EQ(RowsOf(user_), 1) << "the failed copy is removed again";
  const char* port = std::getenv("PGPORT");
  ASSERT_NE(port, nullptr);
  std::string log = service_->Log();
  std::size_t at = log.find("Failed to copy project to new destination: ");
  ASSERT_NE(at, std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_NE(log.find(origin, at), std::string::npos) << "the detail names the database";
  EXPECT_NE(log.find(port, at), std::string::npos) << "the detail names the server";

  // Removing the entry whose database is gone: the same.
  ExpectRefused(Call("DELETE", "/v1/projects/" + origin), "Failed to remove project. A server error occurred; please retry later.");
  EXPECT_NE(service_->Log().find("Failed to remove project: "), std::string::npos);

  // A file the engine refuses is the client's to mend.
  ExpectRefused(Call("POST", "/v1/projects/file", Multipart("tvnFile", "junk.tvn", std::string(5000, 'j')), "",
                     std::string("multipart/form-data; boundary=") + kBoundary),
                "Project conversion failed because the file is damaged or is not a project file.");
  EXPECT_NE(service_->Log().find("Project conversion failed file is not a database"), std::string::npos);
  EXPECT_TRUE(TempFiles().empty());
  ASSERT_TRUE((*registry_)->Exec("DELETE FROM projects WHERE project_uuid = ?::uuid", {origin}).ok());
}

TEST_F(CloudProjectsTest, UploadFileFailures) {
  std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  std::int64_t databases = ProjectDatabases();
  ExpectRefusedStartingWith(Call("POST", "/v1/projects/file", Multipart("other", "a.tvn", "x"), "", multipart),
                            "Error retrieving the file http: no such file");
  ExpectRefusedStartingWith(Call("POST", "/v1/projects/file", "plain", "", "text/plain"), "Error retrieving the file ");
  ExpectRefusedStartingWith(Call("POST", "/v1/projects/file", Multipart("tvnFile", "junk.tvn", std::string(5000, 'j')), "",
                                 multipart),
                            "Project conversion failed ");
  EXPECT_EQ(RowsOf(user_), 0);
  EXPECT_TRUE(TempFiles().empty());
  (void)databases;
}

// A project file is a client's: its triggers do not run, views of its own do not stop it, and a
// damaged file is refused without leaving a row or a database behind.
TEST_F(CloudProjectsTest, HostileProjectFiles) {
  std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  std::string seeded = SeededFile("seed.tvn");
  std::string expected = FileSnapshot(seeded);
  auto variant = [&](const std::string& name, const std::vector<std::string>& statements) {
    std::string path = dir_.File(name);
    fs::copy_file(seeded, path, fs::copy_options::overwrite_existing);
    auto db = storage::OpenSQLite(path);
    EXPECT_TRUE(db.ok());
    for (const std::string& s : statements) EXPECT_TRUE((*db)->Exec(s).ok()) << s;
    (void)(*db)->Close();
    return ReadAll(path);
  };
  struct Good {
    const char* name;
    std::vector<std::string> statements;
  };
  const std::vector<Good> good = {
      // The open's repairs update every brenk: this trigger would empty the highlights.
      {"trigger.tvn", {"CREATE TRIGGER wipe AFTER UPDATE ON tbl_brenk BEGIN DELETE FROM tbl_highlight; DELETE FROM tbl_memo; END"}},
      {"view.tvn", {"CREATE VIEW v_extra AS SELECT no_such_function(1) AS x",
                    "DROP VIEW IF EXISTS v_highlight",
                    "CREATE VIEW v_highlight AS SELECT no_such_function(2) AS color"}},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.name);
    std::string bytes = variant(g.name, g.statements);
    std::string uuid = Made(Call("POST", "/v1/projects/file", Multipart("tvnFile", g.name, bytes), "", multipart),
                            "Project converted successfully", g.name);
    account_->Grant(user_, uuid, "owner");
    net::HttpReply json = Call("GET", "/v1/projects/" + uuid + "/json");
    EXPECT_EQ(json.body, expected + "\n");
  }
  std::int64_t rows = RowsOf(user_);
  std::string whole = ReadAll(seeded);
  std::string damaged = whole;
  // Pages of the middle of the file overwritten: the structure no longer holds.
  for (std::size_t i = 4096 + 100; i < damaged.size() && i < 4096 * 3; i += 7) damaged[i] = static_cast<char>(0xA5);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"truncated.tvn", whole.substr(0, whole.size() / 2)},
      {"header-only.tvn", whole.substr(0, 100)},
      {"damaged.tvn", damaged},
  };
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    ExpectRefusedStartingWith(Call("POST", "/v1/projects/file", Multipart("tvnFile", name, bytes), "", multipart),
                              "Project conversion failed ");
  }
  EXPECT_EQ(RowsOf(user_), rows) << "a refused file leaves no row";
  EXPECT_TRUE(TempFiles().empty());
  // The service still answers.
  EXPECT_EQ(service_->Request("GET", "/v1/healthcheck").status, 200);
}

// Files crafted to cost the service without bound: a record table that is a view (of one row of
// 200 MB computed while the file is read, or never ending), a real table whose column computes a
// value (past the bound of one value, under it in many rows, or by one costly call) and an index
// on a computed value. Each upload is refused before anything is computed, memory stays bounded,
// and nothing is left behind.
TEST_F(CloudProjectsTest, CraftedProjectFilesAreRefusedWithoutCostOrTrace) {
  std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  std::string seeded = SeededFile("seed.tvn");
  struct Crafted {
    const char* name;
    std::vector<std::string> statements;
    const char* message;
  };
  const std::vector<Crafted> crafted = {
      {"huge-view.tvn", testdb::crafted_chat::kHugeView,
       "Project conversion failed the project file's tbl_chat is a view, not a table: the file is not opened"},
      {"endless-view.tvn", testdb::crafted_chat::kEndlessView,
       "Project conversion failed the project file's tbl_chat is a view, not a table: the file is not opened"},
      {"huge-column.tvn", testdb::crafted_chat::kHugeColumn,
       "Project conversion failed the project file's tbl_chat has a computed column, not stored data: the file is not opened"},
      // Ten rows of a computed 60 MB message, each under the bound of one value: 2.7 GB at the
      // peak, and 629 MB stored, before such files were refused.
      {"computed-messages.tvn", testdb::crafted_chat::ComputedMessages(10),
       "Project conversion failed the project file's tbl_chat has a computed column, not stored data: the file is not opened"},
      // Minutes per row in one step of the engine, where no look at the time or the client comes.
      {"costly-column.tvn", testdb::crafted_chat::kCostlyColumn,
       "Project conversion failed the project file's tbl_chat has a computed column, not stored data: the file is not opened"},
      // The file's check would compute the index for every row.
      {"computed-index.tvn", {"CREATE INDEX by_length ON tbl_chat (length(message))"},
       "Project conversion failed the project file's index by_length is computed, not stored data: the file is not opened"},
  };
  for (const Crafted& c : crafted) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.File(c.name);
    fs::copy_file(seeded, path, fs::copy_options::overwrite_existing);
    testdb::CraftExec(path, c.statements);
    // The reply blames the file; what exactly is wrong with it goes to the service log.
    ExpectRefused(Call("POST", "/v1/projects/file", Multipart("tvnFile", c.name, ReadAll(path)), "", multipart),
                  "Project conversion failed because the file is damaged or is not a project file.");
    EXPECT_NE(service_->Log().find(c.message), std::string::npos) << c.message;
  }
  EXPECT_EQ(RowsOf(user_), 0);
  EXPECT_TRUE(TempFiles().empty());
  const long hwm = testdb::StatusKB(service_->Proc().Pid(), "VmHWM:");
  EXPECT_GT(hwm, 0);
  EXPECT_LT(hwm, 1024L * 1024) << "kB at the peak";
  EXPECT_EQ(service_->Request("GET", "/v1/healthcheck").status, 200);
}

// A request sent whole over TLS by a client that then leaves the way a killed one does: its
// connection reset (SO_LINGER of zero, then close), not closed in order. A reset counts as a
// client gone however the service judges a client that only half-closed its connection.
class ResetClient {
 public:
  ResetClient(const CloudService& service, const std::string& request) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    EXPECT_NE(ctx_, nullptr);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx_, service.Cert().cert.c_str(), nullptr), 1);
    bio_ = BIO_new_ssl_connect(ctx_);
    BIO_set_conn_hostname(bio_, ("127.0.0.1:" + std::to_string(service.Port())).c_str());
    SSL* ssl = nullptr;
    BIO_get_ssl(bio_, &ssl);
    SSL_set_tlsext_host_name(ssl, "localhost");
    // No close_notify on the way out: the reset is all the service gets.
    SSL_set_quiet_shutdown(ssl, 1);
    EXPECT_EQ(BIO_do_connect(bio_), 1);
    for (std::size_t sent = 0; sent < request.size();) {
      int n = BIO_write(bio_, request.data() + sent, static_cast<int>(std::min<std::size_t>(request.size() - sent, 1 << 16)));
      if (n <= 0) {
        ADD_FAILURE() << "the request could not be sent";
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    (void)BIO_flush(bio_);
  }
  ~ResetClient() { Reset(); }
  void Reset() {
    if (bio_ == nullptr) return;
    int fd = -1;
    BIO_get_fd(bio_, &fd);
    linger l{1, 0};
    if (fd >= 0) {
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    }
    BIO_free_all(bio_);
    SSL_CTX_free(ctx_);
    bio_ = nullptr;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  BIO* bio_ = nullptr;
};

// The request as a client sends it: head and body.
std::string RawRequest(const std::string& target, const std::string& token, const std::string& content_type,
                       const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token + "\r\nContent-Type: " +
         content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The rows of a large project: three quarters of them (highlights and memos) come before its chat
// messages, which an upload or a copy writes last.
constexpr int kHighlights = 24000;
constexpr int kMemos = 12000;
constexpr int kChats = 12000;
std::vector<std::string> LargeProjectRows() {
  auto series = [](int n) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") ";
  };
  return {
      "INSERT INTO tbl_highlight (\"highlightId\", author, \"questionId\", \"brenkId\", \"sourceId\", start, length, "
      "timestamp) " + series(kHighlights) + "SELECT 1000 + i, 'ann', 1, 10, 1, i, 5, '2024-05-02 09:00:00+00:00' FROM n",
      "INSERT INTO tbl_memo (\"memoId\", author, content, \"questionId\", \"sourceId\", start, length, timestamp) " +
          series(kMemos) + "SELECT 1000 + i, 'ann', 'memo', 1, 1, i, 5, '2024-05-03 08:00:00+00:00' FROM n",
      "INSERT INTO tbl_chat (id, author, message, timestamp) " + series(kChats) +
          "SELECT 1000 + i, 'ann', 'chat', '2024-05-04 08:00:00+00:00' FROM n",
  };
}

// Leaves `client`'s request when three quarters of its project's rows are written: the test holds
// the new project's chat table (written last) locked, resets the client once the request waits
// for that lock, and lets the lock go once the request stopped waiting (or after a while). `before`: the project databases there were before the request.
void LeaveAtThreeQuarters(ResetClient& client, const std::string& before,
                          const std::shared_ptr<storage::Connection>& server) {
  // The request's project database: the new one whose highlights are being written (other suites
  // make projects meanwhile, with a few rows each).
  std::shared_ptr<storage::Connection> db;
  std::optional<storage::Transaction> hold;
  std::string name;
  for (int i = 0; i < 3000 && !hold; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto rows = server->Query(
        "SELECT datname FROM pg_database WHERE datname ~ '^[0-9a-f-]{36}$' AND datname <> ALL (string_to_array(?, ','))",
        {before});
    if (!rows.ok()) continue;
    for (std::size_t r = 0; r < rows->Size() && !hold; ++r) {
      const std::string candidate = rows->At(r, 0).AsText().value_or("");
      auto conn = storage::OpenPostgres(testdb::PostgresDatabases::ConnInfo(candidate), 1);
      if (!conn.ok()) continue;
      auto size = (*conn)->QueryScalar("SELECT coalesce(pg_relation_size(to_regclass('tbl_highlight')), 0)");
      if (!size.ok() || size->AsInt().value_or(0) < (256 << 10)) {
        (void)(*conn)->Close();
        continue;
      }
      auto tx = (*conn)->Begin();
      if (tx.ok() && tx->Exec("LOCK TABLE tbl_chat IN ACCESS EXCLUSIVE MODE").ok()) {
        db = *conn;
        hold.emplace(std::move(*tx));
        name = candidate;
      }
    }
  }
  ASSERT_TRUE(hold) << "the request's project database was not found";
  auto waiting = [&] {
    auto n = server->QueryScalar(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = ? AND wait_event_type = 'Lock'", {name});
    return n.ok() ? n->AsInt().value_or(0) : 0;
  };
  bool waited = false;
  for (int i = 0; i < 600 && !(waited = waiting() > 0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(waited) << "the request wrote its chat messages before the lock was taken";
  client.Reset();
  // The request stops waiting once the service has seen its client gone and stopped the statement;
  // when the service sees it later, the request stops at its next statement or before its commit.
  for (int i = 0; i < 100 && waiting() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  (void)hold->Rollback();
  hold.reset();
  (void)db->Close();
}

// An upload or a copy whose client left when three quarters of the project's rows were written
// stops there, and leaves no registry row, no project database, no transaction open in PostgreSQL
// and no temporary file behind.
TEST_F(CloudProjectsTest, AnUploadWhoseClientLeftStopsAndLeavesNothingBehind) {
  std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  std::string path = SeededFile("large.tvn");
  testdb::CraftExec(path, LargeProjectRows());
  const std::string bytes = ReadAll(path);
  ASSERT_LT(bytes.size(), kUploadLimit - 4096);
  // The origin of the copy: the same project, uploaded whole.
  const std::string origin = Made(Call("POST", "/v1/projects/file", Multipart("tvnFile", "origin.tvn", bytes), "", multipart),
                                  "Project converted successfully", "origin.tvn");
  account_->Grant(user_, origin, "owner");
  const std::int64_t rows = RowsOf(user_);

  // Other suites may run beside this one: only the sessions of the origin and of databases made
  // since `before` count.
  auto idle_in_transaction = [&](const std::string& before) {
    auto n = (*registry_)->QueryScalar(
        "SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%' AND (datname = ? OR "
        "(datname ~ '^[0-9a-f-]{36}$' AND datname <> ALL (string_to_array(?, ','))))",
        {origin, before});
    EXPECT_TRUE(n.ok());
    return n.ok() ? n->AsInt().value_or(-1) : -1;
  };
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"upload", RawRequest("/v1/projects/file", token_, multipart, Multipart("tvnFile", "left.tvn", bytes))},
      {"copy", RawRequest("/v1/projects/saveas", token_, "application/json",
                          R"({"name":"left","orig_project_uuid":")" + origin + R"("})")},
  };
  for (const auto& [what, request] : requests) {
    SCOPED_TRACE(what);
    const std::string databases = ProjectDatabaseNames();
    {
      ResetClient client(*service_, request);
      LeaveAtThreeQuarters(client, databases, *registry_);
    }
    // The handler notices within a fraction of a second, then cleans up (30 s only against a hang).
    for (int i = 0; i < 300 && (RowsOf(user_) != rows || !TempFiles().empty() || OrphanDatabasesSince(databases) != 0);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(RowsOf(user_), rows);
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(OrphanDatabasesSince(databases), 0);
    EXPECT_EQ(idle_in_transaction(databases), 0);
    // The read of the file has ended, not only its name gone: the service holds no descriptor of it.
    const std::string temp = fs::canonical(service_->Dir() + "/temp-projects").string();
    for (int i = 0; i < 300 && testdb::OpenFilesAt(service_->Proc().Pid(), temp) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(testdb::OpenFilesAt(service_->Proc().Pid(), temp), 0) << "the work went on reading its file";
  }
  EXPECT_EQ(service_->Request("GET", "/v1/healthcheck").status, 200);
}

// The size is judged from the request's header, before its body is read: a raw TLS client sends
// only the header and reads the answer.
TEST_F(CloudProjectsTest, UploadsLargerThanTheLimitAreRefused) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, service_->Cert().cert.c_str(), nullptr), 1);
  BIO* bio = BIO_new_ssl_connect(ctx);
  BIO_set_conn_hostname(bio, ("127.0.0.1:" + std::to_string(service_->Port())).c_str());
  SSL* ssl = nullptr;
  BIO_get_ssl(bio, &ssl);
  SSL_set_tlsext_host_name(ssl, "localhost");
  ASSERT_EQ(BIO_do_connect(bio), 1);
  std::string head = "POST /v1/projects/file HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token_ +
                     "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                     "\r\nContent-Length: " + std::to_string(kUploadLimit + 1) + "\r\n\r\n";
  ASSERT_EQ(BIO_write(bio, head.data(), static_cast<int>(head.size())), static_cast<int>(head.size()));
  (void)BIO_flush(bio);
  std::string reply;
  char buf[4096];
  for (int n; (n = BIO_read(bio, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  BIO_free_all(bio);
  SSL_CTX_free(ctx);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_EQ(RowsOf(user_), 0);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(CloudProjectsTest, UploadJSONAndExportItAgain) {
  std::string file = SeededFile("for-json.tvn");
  std::string snapshot = FileSnapshot(file);
  struct Case {
    std::string body;
    const char* message;
  };
  const std::vector<Case> refused = {
      {"", "Missing name of new project."},
      {"not json", "Missing name of new project."},
      {R"({"project_json":{}})", "Missing name of new project."},
      {R"({"name":null,"project_json":{}})", "Missing name of new project."},
      {R"({"name":"J"})", "Missing project_json of new project."},
      {R"({"name":"J","project_json":null})", "Missing project_json of new project."},
      {R"({"name":"J","project_json":[]})", "Format of project_json does not fit."},
      {R"({"name":"J","project_json":"text"})", "Format of project_json does not fit."},
      {R"({"name":"J","project_json":{"groups":[{"id":"one"}]}})", "Format of project_json does not fit."},
      {R"({"name":{"a":1},"project_json":{}})", "Name of new project must be a text."},
      {R"({"name":7,"project_json":{}})", "Name of new project must be a text."},
      {R"({"name":"","project_json":{}})", "Project name is missing."},
      {R"({"name":"Dup","project_json":{"groups":[{"id":1,"description":"a"},{"id":1,"description":"b"}]}})",
       "Unable to persist json"},
  };
  std::int64_t databases = ProjectDatabases();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    ExpectRefused(Call("POST", "/v1/projects/json", c.body), c.message);
  }
  EXPECT_EQ(RowsOf(user_), 0);
  (void)databases;

  std::string uuid = Made(Call("POST", "/v1/projects/json", R"({"name":"From JSON","project_json":)" + snapshot + "}"),
                          "Project json persisted successfully.", "From JSON");
  account_->Grant(user_, uuid, "read");
  net::HttpReply json = Call("GET", "/v1/projects/" + uuid + "/json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, snapshot + "\n");
  // Through the cloud and back into a file: the same snapshot.
  net::HttpReply down = Call("GET", "/v1/projects/" + uuid + "/file");
  ASSERT_EQ(down.status, 200);
  std::string path = dir_.File("round-trip.tvn");
  WriteAll(path, down.body);
  EXPECT_EQ(FileSnapshot(path), snapshot);
  net::HttpReply report = Call("GET", "/v1/projects/" + uuid + "/report");
  ASSERT_EQ(report.status, 200) << report.body;
  boost::json::value doc = boost::json::parse(report.body);
  EXPECT_EQ(boost::json::serialize(doc.at("project")), boost::json::serialize(boost::json::parse(snapshot)));
  EXPECT_TRUE(doc.as_object().contains("brenks_with_highlights"));
}

TEST_F(CloudProjectsTest, ExportsAndDownloadAskForTheRight) {
  std::string uuid = CreateNamed("Guarded");
  std::string unregistered = NewUUID();
  for (const char* route : {"/json", "/report", "/file"}) {
    SCOPED_TRACE(route);
    bool download = std::string(route) == "/file";
    const char* denied = download ? "User does not have acces to the project" : "User does not have access to the project";
    ExpectError(Call("GET", std::string("/v1/projects/not-a-uuid") + route), 400, "Project does not exist.");
    ExpectError(Call("GET", std::string("/v1/projects/00000000-0000-0000-0000-000000000000") + route), 400,
                "Project does not exist.");
    // No right: 403, also for a project that does not exist; the owner has none either until
    // the account service says so.
    ExpectError(Call("GET", "/v1/projects/" + uuid + route), 403, denied);
    ExpectError(Call("GET", "/v1/projects/" + unregistered + route), 403, denied);
  }
  account_->Grant(user_, unregistered, "read");
  account_->Grant(user_, uuid, "read");
  for (const char* route : {"/json", "/report", "/file"}) {
    SCOPED_TRACE(route);
    ExpectError(Call("GET", "/v1/projects/" + unregistered + route), 400, "Project not found.");
    EXPECT_EQ(Call("GET", "/v1/projects/" + uuid + route).status, 200);
  }
  // A registered project whose database is gone: the conversion's message.
  ASSERT_TRUE((*registry_)->Exec("DROP DATABASE " + storage::QuoteIdent(uuid)).ok());
  ExpectError(Call("GET", "/v1/projects/" + uuid + "/json"), 500, "Unable to open source POSTGRES db.");
  ExpectError(Call("GET", "/v1/projects/" + uuid + "/report"), 500, "Unable to open source POSTGRES db.");
  ExpectError(Call("GET", "/v1/projects/" + uuid + "/file"), 500, "Unable to prepare file to download.");
  EXPECT_TRUE(TempFiles().empty());
  // What failed is in the service log.
  std::string log = service_->Log();
  EXPECT_NE(log.find("Unable to open source POSTGRES db. " + uuid + ": "), std::string::npos);
  EXPECT_NE(log.find("Unable to prepare file to download: "), std::string::npos);
  ASSERT_TRUE((*registry_)->Exec("DELETE FROM projects WHERE project_uuid = ?::uuid", {uuid}).ok());
}

TEST_F(CloudProjectsTest, RemoveProject) {
  std::string uuid = CreateNamed("To remove");
  ExpectRefused(Call("DELETE", "/v1/projects/not-a-uuid"), "Malformed project ID.");
  ExpectRefused(Call("DELETE", "/v1/projects/00000000-0000-0000-0000-000000000000"), "Malformed project ID.");
  std::string other = NewUser();
  ExpectRefused(Call("DELETE", "/v1/projects/" + uuid, "", TokenOf(other)), "User is not the owner of the project");
  EXPECT_TRUE(DatabaseExists(uuid));

  // An open connection to the project's database (as a live session holds) keeps it: the
  // removal fails and the entry stays.
  {
    auto live = storage::OpenPostgres(testdb::PostgresDatabases::ConnInfo(uuid), 1);
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE((*live)->Exec("SELECT 1").ok());
    ExpectRefusedStartingWith(Call("DELETE", "/v1/projects/" + uuid), "Failed to remove project. ");
    EXPECT_EQ(RowsOf(user_), 1);
    EXPECT_TRUE(DatabaseExists(uuid));
    (void)(*live)->Close();
  }
  net::HttpReply r = Call("DELETE", "/v1/projects/" + uuid);
  boost::json::object o = Registry(r);
  EXPECT_EQ(o["status"], boost::json::value(true)) << r.body;
  EXPECT_EQ(o["message"], boost::json::value("Project has been removed."));
  EXPECT_EQ(o["project"].as_object()["project_uuid"], boost::json::value(uuid));
  EXPECT_EQ(RowsOf(user_), 0);
  EXPECT_FALSE(DatabaseExists(uuid));
  ExpectRefused(Call("DELETE", "/v1/projects/" + uuid), "User is not the owner of the project");
}

TEST_F(CloudProjectsTest, RemoveProjectOfUser) {
  std::string uuid = CreateNamed("Internal removal");
  ExpectRefused(Internal("DELETE", "/v1/internal/nope/" + uuid), "Malformed user ID.");
  ExpectRefused(Internal("DELETE", "/v1/internal/" + user_ + "/nope"), "Malformed project ID.");
  ExpectRefused(Internal("DELETE", "/v1/internal/" + NewUUID() + "/" + uuid), "User is not the owner of the project");
  net::Headers wrong;
  wrong.Add("Authorization", token_);
  EXPECT_EQ(service_->Request("DELETE", "/v1/internal/" + user_ + "/" + uuid, wrong).status, 401);
  EXPECT_TRUE(DatabaseExists(uuid));
  boost::json::object o = Registry(Internal("DELETE", "/v1/internal/" + user_ + "/" + uuid));
  EXPECT_EQ(o["status"], boost::json::value(true));
  EXPECT_EQ(o["message"], boost::json::value("Project has been removed."));
  EXPECT_EQ(RowsOf(user_), 0);
  EXPECT_FALSE(DatabaseExists(uuid));
}

// Eight clients create one name for one owner at once: one project is made.
TEST_F(CloudProjectsTest, ConcurrentCreatesOfOneName) {
  constexpr int kClients = 8;
  std::atomic<int> ready{0};
  std::vector<net::HttpReply> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      net::HttpClient c("127.0.0.1", service_->Port(), service_->Tls());
      net::Headers h;
      h.Add("Authorization", token_);
      ready.fetch_add(1);
      while (ready.load() < kClients) std::this_thread::yield();
      (void)c.Do("POST", "/v1/projects", h, R"({"name":"Raced"})", replies[static_cast<std::size_t>(i)]);
    });
  }
  for (auto& t : threads) t.join();
  int made = 0;
  for (const auto& r : replies) {
    boost::json::object o = Registry(r);
    if (o["status"] == boost::json::value(true)) {
      ++made;
    } else {
      EXPECT_EQ(o["message"], boost::json::value("User already has a project with this name.")) << r.body;
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(RowsOf(user_), 1);
}

}  // namespace
}  // namespace e2e
