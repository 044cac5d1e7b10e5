#include "data_server/env/privilege.hpp"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "data_server/graphql_server.hpp"
#include "data_server/print.hpp"
#include "json/writer.hpp"
#include "utils/env.hpp"

namespace data_server::env {

namespace {

// Written at start-up, before any lookup; only read afterwards.
std::string endpointTemplate;
std::string internalKey;
std::chrono::milliseconds lookupTimeout = kDefaultPrivilegeTimeout;

// A reply larger than this is no privilege reply: the transfer stops and the user gets no access.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

// The first JSON value of the text, or nullopt when the text does not start with one.
std::optional<boost::json::value> FirstValue(std::string_view text) {
  boost::json::parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  // The parser takes the text as complete: what follows the first value is left unread.
  if (ec) return std::nullopt;
  return p.release();
}

void TakeString(const boost::json::object& o, std::string_view key, std::string& out) {
  if (const boost::json::value* v = o.if_contains(key); v && v->is_string()) out = std::string(v->as_string());
}

void TakeBool(const boost::json::object& o, std::string_view key, bool& out) {
  if (const boost::json::value* v = o.if_contains(key); v && v->is_bool()) out = v->as_bool();
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  std::size_t n = size * count;
  if (body->size() + n > kMaxReplyBytes) return 0;  // ends the transfer with an error
  body->append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The reply of the account service to one question, or nullopt (with its line printed) when
// the user gets no access.
std::optional<m> getAccessInfo(const boost::uuids::uuid& user, const boost::uuids::uuid& project) {
  const std::string userText = boost::uuids::to_string(user);
  const std::string projectText = boost::uuids::to_string(project);
  const std::string url = PrivilegeURL(endpointTemplate, user, project);

  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) {
    PrintLine("httpclient: could not create request: out of memory");
    return std::nullopt;
  }
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    PrintLine(std::string("httpclient: could not create request: ") + curl_url_strerror(uc));
    return std::nullopt;
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    PrintLine("httpclient: could not create request: out of memory");
    return std::nullopt;
  }
  // The key is a secret: the header is built here and never printed.
  std::string auth = "Authorization: Bearer " + internalKey;
  std::unique_ptr<curl_slist, CurlListDeleter> headers(curl_slist_append(nullptr, auth.c_str()));
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Without it libcurl uses signals for its time-outs, which other threads of the process would
  // receive.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The whole lookup, connecting included: a lookup blocks its caller, so an account service
  // that never answers must not hold it longer than this.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(lookupTimeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lookupTimeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    PrintLine(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    return std::nullopt;
  }

  // Whatever the status code: the body decides.
  m reply = DecodeAccessReply(body);
  if (!reply.S) {
    PrintLine("No access " + reply.M);
    return std::nullopt;
  }
  if (reply.P.User != userText || reply.P.Project != projectText) {
    PrintLine("User or project mismatch in request and response. " + reply.P.User);
    return std::nullopt;
  }
  return reply;
}

}  // namespace

Privilege PrivilegeFromJSON(const boost::json::value& v) {
  Privilege p;
  const boost::json::object* o = v.if_object();
  if (o == nullptr) return p;
  TakeString(*o, "user", p.User);
  TakeString(*o, "project", p.Project);
  TakeString(*o, "privilege", p.Privilege);
  TakeBool(*o, "revoke", p.Revoke);
  TakeBool(*o, "all", p.All);
  return p;
}

Privilege DecodePrivilege(std::string_view text) {
  std::optional<boost::json::value> v = FirstValue(text);
  return v ? PrivilegeFromJSON(*v) : Privilege{};
}

std::string EncodePrivilege(const Privilege& p) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("user");
  w.String(p.User);
  w.Key("project");
  w.String(p.Project);
  w.Key("privilege");
  w.String(p.Privilege);
  w.Key("revoke");
  w.Bool(p.Revoke);
  w.Key("all");
  w.Bool(p.All);
  w.EndObject();
  return out;
}

m DecodeAccessReply(std::string_view text) {
  m reply;
  std::optional<boost::json::value> v = FirstValue(text);
  const boost::json::object* o = v ? v->if_object() : nullptr;
  if (o == nullptr) return reply;
  TakeBool(*o, "status", reply.S);
  TakeString(*o, "message", reply.M);
  if (const boost::json::value* p = o->if_contains("privilege")) reply.P = PrivilegeFromJSON(*p);
  return reply;
}

void InitPrivilegeLookup() {
  if (utils::IsLocal()) return;
  SetPrivilegeEndpoint(utils::GetEnvVar("project_privilege_endpoint", true));
  auto seconds = NumberSetting("TOLVANE_PRIVILEGE_TIMEOUT", static_cast<std::uint64_t>(kDefaultPrivilegeTimeout.count()));
  SetPrivilegeTimeout(std::chrono::seconds(seconds));
}

void SetPrivilegeEndpoint(std::string url_template) {
  // Not safe to run beside other threads' use of libcurl: this runs at start-up, before them.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ready;
  endpointTemplate = std::move(url_template);
}

void SetPrivilegeKey(std::string key) { internalKey = std::move(key); }

void SetPrivilegeTimeout(std::chrono::milliseconds timeout) { lookupTimeout = timeout; }

std::string PrivilegeURL(std::string_view url_template, const boost::uuids::uuid& user,
                         const boost::uuids::uuid& project) {
  std::string url(url_template);
  ReplaceAll(url, "${project_uuid}", boost::uuids::to_string(project));
  ReplaceAll(url, "${user_uuid}", boost::uuids::to_string(user));
  return url;
}

std::string GetAccessRight(const boost::uuids::uuid& user, const boost::uuids::uuid& project) {
  std::optional<m> reply = getAccessInfo(user, project);
  return reply ? reply->P.Privilege : std::string();
}

bool HasPrivilege(const boost::uuids::uuid& user, const boost::uuids::uuid& project) {
  return getAccessInfo(user, project).has_value();
}

}  // namespace data_server::env
