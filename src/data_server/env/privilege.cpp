#include "data_server/env/privilege.hpp"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "data_server/graphql_server.hpp"
#include "data_server/print.hpp"
#include "json/writer.hpp"
#include "net/thread.hpp"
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

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Runs at start-up (SetPrivilegeEndpoint), before other threads use libcurl.
bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// A lookup thread with nothing to do waits this long for the next question before it ends, so
// that a steady stream of questions does not start a thread for each.
constexpr std::chrono::milliseconds kLinger{200};
constexpr long kKeptConnections = 32;

// One question on its way: the easy handle and everything it points to.
struct Question {
  std::unique_ptr<CURL, CurlDeleter> easy;
  std::unique_ptr<CURLU, CurlUrlDeleter> url;
  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  AccessAnswer answer;
  std::function<void(AccessAnswer)> done;
};

void Answer(Question& q) {
  try {
    q.done(std::move(q.answer));
  } catch (...) {
    // The receiver's failure is its own; the other questions go on.
  }
}

// The lookup thread and the questions handed to it. The multi handle, and with it the cache of
// connections to the account service, outlives the threads: a later thread reuses them.
class Lookups {
 public:
  static Lookups& Get() {
    // Never destroyed: a lookup thread may still linger while the process ends.
    static Lookups* const lookups = new Lookups();
    return *lookups;
  }

  void Ask(std::unique_ptr<Question> q) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (multi_ == nullptr) {
        q->answer.failure = "httpclient: could not create request: out of memory";
      } else {
        incoming_.push_back(std::move(q));
        start = !running_;
        running_ = true;
      }
    }
    if (q) return Answer(*q);
    if (!start) {
      curl_multi_wakeup(multi_);
      return;
    }
    auto started = net::StartThread([this] { Run(); }, 1 << 20);
    if (started.ok()) return;
    // No thread: every question waiting is answered as a transport failure.
    std::vector<std::unique_ptr<Question>> failed;
    {
      std::lock_guard lock(mu_);
      failed.swap(incoming_);
      running_ = false;
    }
    for (auto& f : failed) {
      f->answer.failure = started.error().Message();
      Answer(*f);
    }
  }

 private:
  Lookups() : multi_(CurlReady() ? curl_multi_init() : nullptr) {
    // Idle connections kept for the next questions; a burst of questions opens more, and those
    // past this many are closed once their answers are in.
    if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
  }

  void Run() {
    std::vector<std::unique_ptr<Question>> taken;
    std::unordered_map<CURL*, std::unique_ptr<Question>> active;
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::lock_guard lock(mu_);
        taken.swap(incoming_);
        if (taken.empty() && active.empty() && std::chrono::steady_clock::now() - idle_since >= kLinger) {
          // Ends here: a question that comes later starts the next thread.
          running_ = false;
          return;
        }
      }
      if (!taken.empty()) idle_since = std::chrono::steady_clock::now();
      for (auto& q : taken) {
        CURL* easy = q->easy.get();
        if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
          q->answer.failure = curl_multi_strerror(mc);
          Answer(*q);
          continue;
        }
        active.emplace(easy, std::move(q));
      }
      taken.clear();
      int still = 0;
      curl_multi_perform(multi_, &still);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto it = active.find(easy);
        if (it == active.end()) continue;
        std::unique_ptr<Question> q = std::move(it->second);
        active.erase(it);
        if (rc != CURLE_OK) {
          q->answer.failure = q->errbuf[0] != '\0' ? std::string(q->errbuf) : std::string(curl_easy_strerror(rc));
          q->answer.body.clear();
        }
        // The connection stays in the multi handle's cache; the handle goes before the answer.
        q->easy.reset();
        Answer(*q);
      }
      if (!active.empty()) idle_since = std::chrono::steady_clock::now();
      // Sleeps until a socket is ready, a transfer's timer is due, or a question comes.
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(kLinger.count()), nullptr);
    }
  }

  CURLM* const multi_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Question>> incoming_;
  bool running_ = false;  // a thread runs Run (or is being started)
};

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  std::size_t n = size * count;
  if (body->size() + n > kMaxReplyBytes) return 0;  // ends the transfer with an error
  body->append(data, n);
  return n;
}

// Blocks until the answer of one question is in.
AccessAnswer AskAndWait(const boost::uuids::uuid& user, const boost::uuids::uuid& project) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<AccessAnswer> answer;
  };
  auto wait = std::make_shared<Wait>();
  AskAccess(user, project, [wait](AccessAnswer a) {
    std::lock_guard lock(wait->mu);
    wait->answer = std::move(a);
    wait->cv.notify_one();
  });
  std::unique_lock lock(wait->mu);
  // The lookup's own time limit bounds this wait.
  wait->cv.wait(lock, [&] { return wait->answer.has_value(); });
  return std::move(*wait->answer);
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
  CurlReady();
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

void AskAccess(const boost::uuids::uuid& user, const boost::uuids::uuid& project,
               std::function<void(AccessAnswer)> done) {
  auto q = std::make_unique<Question>();
  q->done = std::move(done);
  q->answer.user = boost::uuids::to_string(user);
  q->answer.project = boost::uuids::to_string(project);
  const std::string url = PrivilegeURL(endpointTemplate, user, project);

  q->url.reset(curl_url());
  if (!q->url) {
    q->answer.failure = "httpclient: could not create request: out of memory";
    return Answer(*q);
  }
  if (CURLUcode uc = curl_url_set(q->url.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    q->answer.failure = std::string("httpclient: could not create request: ") + curl_url_strerror(uc);
    return Answer(*q);
  }
  q->easy.reset(curl_easy_init());
  if (!q->easy) {
    q->answer.failure = "httpclient: could not create request: out of memory";
    return Answer(*q);
  }
  // The key is a secret: the header is built here and never printed.
  std::string auth = "Authorization: Bearer " + internalKey;
  q->headers.reset(curl_slist_append(nullptr, auth.c_str()));
  CURL* c = q->easy.get();
  curl_easy_setopt(c, CURLOPT_CURLU, q->url.get());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, q->headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Without it libcurl uses signals for its time-outs, which other threads of the process would
  // receive.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The whole lookup, connecting included: an account service that never answers holds the
  // question no longer than this.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(lookupTimeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lookupTimeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &q->answer.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, q->errbuf);
  Lookups::Get().Ask(std::move(q));
}

void AskAccessAll(const boost::uuids::uuid& user, const std::vector<boost::uuids::uuid>& projects,
                  std::function<void(std::vector<AccessAnswer>)> done) {
  struct Gather {
    std::mutex mu;
    std::vector<AccessAnswer> answers;
    std::size_t left;
    std::function<void(std::vector<AccessAnswer>)> done;
  };
  if (projects.empty()) return done({});
  auto gather = std::make_shared<Gather>();
  gather->answers.resize(projects.size());
  gather->left = projects.size();
  gather->done = std::move(done);
  for (std::size_t i = 0; i < projects.size(); ++i) {
    AskAccess(user, projects[i], [gather, i](AccessAnswer a) {
      {
        std::lock_guard lock(gather->mu);
        gather->answers[i] = std::move(a);
        if (--gather->left > 0) return;
      }
      gather->done(std::move(gather->answers));
    });
  }
}

std::optional<m> JudgeAnswer(const AccessAnswer& answer) {
  if (!answer.failure.empty()) {
    PrintLine(answer.failure);
    return std::nullopt;
  }
  // Whatever the status code: the body decides.
  m reply = DecodeAccessReply(answer.body);
  if (!reply.S) {
    PrintLine("No access " + reply.M);
    return std::nullopt;
  }
  if (reply.P.User != answer.user || reply.P.Project != answer.project) {
    PrintLine("User or project mismatch in request and response. " + reply.P.User);
    return std::nullopt;
  }
  return reply;
}

std::string RightOf(const AccessAnswer& answer) {
  std::optional<m> reply = JudgeAnswer(answer);
  return reply ? reply->P.Privilege : std::string();
}

std::string GetAccessRight(const boost::uuids::uuid& user, const boost::uuids::uuid& project) {
  return RightOf(AskAndWait(user, project));
}

bool HasPrivilege(const boost::uuids::uuid& user, const boost::uuids::uuid& project) {
  return JudgeAnswer(AskAndWait(user, project)).has_value();
}

}  // namespace data_server::env
