#include "data_server/env/privilege.hpp"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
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
#include "utils/log.hpp"

namespace data_server::env {

namespace {

// Written at start-up, before any lookup; only read afterwards.
std::string endpointTemplate;
std::string internalKey;
std::chrono::milliseconds lookupTimeout = kDefaultPrivilegeTimeout;
// Atomic: tests change them while a lookup thread lingers.
std::atomic<std::size_t> maxLookups = kDefaultMaxLookups;
std::atomic<std::size_t> maxUserLookups = kDefaultMaxUserLookups;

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

using Clock = std::chrono::steady_clock;

// One question on its way: the easy handle and everything it points to.
struct Question {
  std::unique_ptr<CURL, CurlDeleter> easy;
  std::unique_ptr<CURLU, CurlUrlDeleter> url;
  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  AccessAnswer answer;
  std::function<void(AccessAnswer)> done;
  std::shared_ptr<Asker> asker;
  // The end of its time, its wait for a turn included.
  Clock::time_point deadline;
};

void Answer(Question& q) {
  try {
    q.done(std::move(q.answer));
  } catch (...) {
    // The receiver's failure is its own; the other questions go on.
  }
}

void Fail(Question& q, std::string failure, std::string kind) {
  q.answer.failure = std::move(failure);
  q.answer.kind = std::move(kind);
  q.answer.body.clear();
  Answer(q);
}

constexpr std::string_view kWithdrawn = "privilege lookup withdrawn: the connection has ended";
constexpr std::string_view kStopping = "privilege lookup withdrawn: the service is stopping";
constexpr std::string_view kNoTurn = "privilege lookup: no turn within the time limit";

// The lookup thread and the questions handed to it. The multi handle, and with it the cache of
// connections to the account service, outlives the threads: a later thread reuses them.
// Each question in flight holds a connection and its TLS state, which no budget sees: the
// bounds keep them few, and the questions past them wait in a queue that holds only memory.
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
        q->answer.kind = "no request";
      } else if (stopping_) {
        q->answer.failure = std::string(kStopping);
      } else if (q->asker && q->asker->Withdrawn()) {
        q->answer.failure = std::string(kWithdrawn);
      } else {
        waiting_.push_back(std::move(q));
        ++pending_;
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
    std::deque<std::unique_ptr<Question>> failed;
    {
      std::lock_guard lock(mu_);
      failed.swap(waiting_);
      pending_ -= failed.size();
      running_ = false;
    }
    for (auto& f : failed) Fail(*f, started.error().Message(), "no thread");
  }

  // Answers of withdrawn questions are given by the lookup thread, which alone may take their
  // transfers out of the multi handle; it is woken for it.
  void Sweep() {
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

  void Stop() {
    std::deque<std::unique_ptr<Question>> stopped;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      stopped.swap(waiting_);
      pending_ -= stopped.size();
    }
    // The waiting ones here and now; those in flight on the lookup thread, woken for it.
    for (auto& q : stopped) Fail(*q, std::string(kStopping), "");
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  Lookups() : multi_(CurlReady() ? curl_multi_init() : nullptr) {}

  struct Done {
    std::unique_ptr<Question> q;
    std::string_view failure;
    const char* kind;  // null: the transfer's own answer
    bool inFlight;     // counted in its user's share
  };

  void Run() {
    std::size_t applied = 0;
    std::unordered_map<CURL*, std::unique_ptr<Question>> active;
    std::unordered_map<std::string, std::size_t> perUser;
    std::vector<std::unique_ptr<Question>> admitted;
    std::vector<Done> done;
    auto idle_since = Clock::now();
    for (;;) {
      const std::size_t most = maxLookups.load(), mostOfUser = maxUserLookups.load();
      if (most != applied) {
        // Idle connections kept for the next questions. The queue keeps the questions in flight
        // within the bound, and libcurl never opens more connections than that either.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::min<long>(kKeptConnections, static_cast<long>(most)));
        curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(most));
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(most));
        applied = most;
      }
      bool stopping = false;
      auto next_deadline = Clock::time_point::max();
      {
        std::lock_guard lock(mu_);
        stopping = stopping_;
        const auto now = Clock::now();
        // In the order asked: a question whose user has its share in flight lets the next
        // user's pass, and waits on.
        for (auto it = waiting_.begin(); it != waiting_.end();) {
          Question& q = **it;
          if (q.asker && q.asker->Withdrawn()) {
            done.push_back({std::move(*it), kWithdrawn, "", false});
          } else if (q.deadline <= now) {
            done.push_back({std::move(*it), kNoTurn, "no turn", false});
          } else if (auto n = perUser.find(q.answer.user);
                     active.size() + admitted.size() < most && (n == perUser.end() || n->second < mostOfUser)) {
            ++perUser[q.answer.user];
            admitted.push_back(std::move(*it));
          } else {
            next_deadline = std::min(next_deadline, q.deadline);
            ++it;
            continue;
          }
          it = waiting_.erase(it);
        }
        pending_ -= done.size();  // empty before: the last round's were answered
        if (waiting_.empty() && admitted.empty() && active.empty() && done.empty() && now - idle_since >= kLinger) {
          // Ends here: a question that comes later starts the next thread.
          running_ = false;
          break;
        }
      }
      // Looked at on every round, not only when woken for it: a connection that ended says so
      // only by its flag.
      {
        for (auto it = active.begin(); it != active.end();) {
          if (!stopping && !(it->second->asker && it->second->asker->Withdrawn())) {
            ++it;
            continue;
          }
          // Taking the transfer out closes its connection: the account service sees it go.
          curl_multi_remove_handle(multi_, it->first);
          it->second->easy.reset();
          done.push_back({std::move(it->second), stopping ? kStopping : kWithdrawn, "", true});
          it = active.erase(it);
        }
      }
      if (!done.empty() || !admitted.empty()) idle_since = Clock::now();
      for (auto& q : admitted) {
        CURL* easy = q->easy.get();
        // What is left of its time after its wait, at least a millisecond (0 would mean none).
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(q->deadline - Clock::now());
        long ms = std::max<long>(1, static_cast<long>(left.count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms);
        if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK) {
          done.push_back({std::move(q), curl_multi_strerror(mc), "curl multi", true});
          continue;
        }
        active.emplace(easy, std::move(q));
      }
      admitted.clear();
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
          q->answer.kind = "curl error " + std::to_string(static_cast<int>(rc));
          q->answer.body.clear();
        }
        // The connection stays in the multi handle's cache; the handle goes before the answer.
        q->easy.reset();
        done.push_back({std::move(q), {}, nullptr, true});
      }
      // Every question taken out of the queue or the multi handle is answered outside the lock:
      // an answer may ask again.
      std::size_t landed = 0;
      for (Done& d : done) {
        if (d.inFlight) {
          ++landed;
          if (auto n = perUser.find(d.q->answer.user); n != perUser.end() && --n->second == 0) perUser.erase(n);
        }
        if (d.kind != nullptr) {
          Fail(*d.q, std::string(d.failure), d.kind);
        } else {
          Answer(*d.q);
        }
      }
      if (landed > 0) {
        std::lock_guard lock(mu_);
        pending_ -= landed;
      }
      done.clear();
      if (!active.empty()) idle_since = Clock::now();
      // Sleeps until a socket is ready, a transfer's timer is due, a queued question's time
      // ends, or a question (a withdrawal, the stop) comes.
      auto wait = kLinger;
      if (next_deadline != Clock::time_point::max()) {
        auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - Clock::now()) +
                     std::chrono::milliseconds(1);
        wait = std::clamp(until, std::chrono::milliseconds(1), kLinger);
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  CURLM* const multi_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Question>> waiting_;
  std::size_t pending_ = 0;  // waiting and in flight
  bool running_ = false;     // a thread runs Run (or is being started)
  bool stopping_ = false;
};

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  std::size_t n = size * count;
  if (body->size() + n > kMaxReplyBytes) return 0;  // ends the transfer with an error
  body->append(data, n);
  return n;
}

// Blocks until the answer of one question is in.
// The service log hears of a failing account service (the users only get no access), once a
// minute for each kind of failure: a service that is down fails every question.
struct FailureLog {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<Clock::time_point, std::size_t>> last;  // when, and how many since
};

FailureLog& Failures() {
  static FailureLog* const log = new FailureLog();
  return *log;
}

constexpr std::chrono::minutes kFailureLogEvery{1};

void LogFailure(const std::string& kind, const std::string& failure) {
  FailureLog& f = Failures();
  std::size_t unlogged = 0;
  {
    std::lock_guard lock(f.mu);
    const auto now = Clock::now();
    auto [it, first] = f.last.try_emplace(kind, now, 0);
    if (!first && now - it->second.first < kFailureLogEvery) {
      ++it->second.second;
      return;
    }
    unlogged = it->second.second;
    it->second = {now, 0};
  }
  std::string line = "privilege lookup failed (" + kind + "): " + failure;
  if (unlogged > 0) line += " (" + std::to_string(unlogged) + " more of this kind since the last line)";
  utils::Log(line);
}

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
  SetPrivilegeBounds(NumberSetting("TOLVANE_PRIVILEGE_LOOKUPS", kDefaultMaxLookups),
                     NumberSetting("TOLVANE_PRIVILEGE_USER_LOOKUPS", kDefaultMaxUserLookups));
}

void SetPrivilegeEndpoint(std::string url_template) {
  CurlReady();
  endpointTemplate = std::move(url_template);
}

void SetPrivilegeKey(std::string key) { internalKey = std::move(key); }

void SetPrivilegeTimeout(std::chrono::milliseconds timeout) { lookupTimeout = timeout; }

void SetPrivilegeBounds(std::size_t lookups, std::size_t userLookups) {
  maxLookups = std::max<std::size_t>(1, lookups);
  maxUserLookups = std::max<std::size_t>(1, userLookups);
}

std::string PrivilegeURL(std::string_view url_template, const boost::uuids::uuid& user,
                         const boost::uuids::uuid& project) {
  std::string url(url_template);
  ReplaceAll(url, "${project_uuid}", boost::uuids::to_string(project));
  ReplaceAll(url, "${user_uuid}", boost::uuids::to_string(user));
  return url;
}

void AskAccess(const boost::uuids::uuid& user, const boost::uuids::uuid& project,
               std::function<void(AccessAnswer)> done, std::shared_ptr<Asker> asker) {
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
  // The whole lookup, its wait for a turn and connecting included: an account service that
  // never answers holds the question no longer than this (the transfer gets what is left).
  q->deadline = Clock::now() + lookupTimeout;
  q->asker = std::move(asker);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &q->answer.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, q->errbuf);
  Lookups::Get().Ask(std::move(q));
}

void AskAccessAll(const boost::uuids::uuid& user, const std::vector<boost::uuids::uuid>& projects,
                  std::function<void(std::vector<AccessAnswer>)> done, std::shared_ptr<Asker> asker) {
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
    }, asker);
  }
}

std::shared_ptr<Asker> NewAsker() { return std::make_shared<Asker>(); }

void Withdraw(const std::shared_ptr<Asker>& asker) {
  if (!asker || asker->withdrawn.exchange(true)) return;
  Lookups::Get().Sweep();
}

void StopPrivilegeLookups() { Lookups::Get().Stop(); }

std::size_t PendingLookups() { return Lookups::Get().Pending(); }

std::optional<m> JudgeAnswer(const AccessAnswer& answer) {
  if (!answer.failure.empty()) {
    PrintLine(answer.failure);
    if (!answer.kind.empty()) LogFailure(answer.kind, answer.failure);
    return std::nullopt;
  }
  // Whatever the status code: the body decides.
  std::optional<boost::json::value> v = FirstValue(answer.body);
  if (!v || !v->is_object()) LogFailure("not JSON", "the account service's reply is not a JSON object");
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

void ResetLookupFailureLog() {
  FailureLog& f = Failures();
  std::lock_guard lock(f.mu);
  f.last.clear();
}

bool HasPrivilege(const boost::uuids::uuid& user, const boost::uuids::uuid& project) {
  return JudgeAnswer(AskAndWait(user, project)).has_value();
}

}  // namespace data_server::env
