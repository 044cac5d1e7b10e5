#pragma once
// A cloud user's right on a project, asked of the account service with one GET request per
// question (nothing is cached; connections are), and the privilege record that the service
// answers with and that the privilege change hook carries.
#include <boost/json/fwd.hpp>
#include <boost/uuid/uuid.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace data_server::env {

// The right of one user on one project; the two flags mean something only to the privilege
// change hook ("revoke": take the right away; with "all": from every member who is not an
// owner). The lookup decodes them and ignores them.
struct Privilege {
  std::string User;       // "user": a user UUID in text form
  std::string Project;    // "project": a project UUID in text form
  std::string Privilege;  // "privilege": "owner", "write" or "read"; any other text is carried as is
  bool Revoke = false;    // "revoke"
  bool All = false;       // "all"
};

// Lenient decoding, as the hook and the lookup read their bodies: a body that is not JSON, or
// not an object, gives the empty record; keys of another type than their field and unknown keys
// are ignored; absent keys stay empty or false. Only the first JSON value of the text is read.
Privilege DecodePrivilege(std::string_view text);
Privilege PrivilegeFromJSON(const boost::json::value& v);
// Compact JSON with the keys in the order of the fields.
std::string EncodePrivilege(const Privilege& p);

// The account service's reply.
struct m {
  bool S = false;  // "status": whether the user has access
  std::string M;   // "message": why not
  Privilege P;     // "privilege": the echo of the question and the right
};
// Decoded like DecodePrivilege.
m DecodeAccessReply(std::string_view text);

// Default of TOLVANE_PRIVILEGE_TIMEOUT: the longest a lookup may take, its wait for a turn and
// connecting included.
inline constexpr std::chrono::seconds kDefaultPrivilegeTimeout{10};
// Defaults of TOLVANE_PRIVILEGE_LOOKUPS and TOLVANE_PRIVILEGE_USER_LOOKUPS: the questions on
// their way to the account service at once (each holds one connection to it, so this bounds the
// connections too), in all and of one user. The others wait for their turn in the order asked.
inline constexpr std::size_t kDefaultMaxLookups = 64;
inline constexpr std::size_t kDefaultMaxUserLookups = 4;

// Cloud start-up step: reads the required variable project_privilege_endpoint (a missing or
// empty one ends the process) and TOLVANE_PRIVILEGE_TIMEOUT, and readies the HTTP client.
// Local mode: nothing.
void InitPrivilegeLookup();
// The pieces of the start-up step one by one, for the entry and for tests; set before any
// lookup runs, never changed while lookups run. The template may hold "${project_uuid}" and
// "${user_uuid}"; nothing else in it is interpreted.
void SetPrivilegeEndpoint(std::string url_template);
// Sent as "Authorization: Bearer <key>" (the internal key of INTERNAL_API_KEY).
void SetPrivilegeKey(std::string key);
void SetPrivilegeTimeout(std::chrono::milliseconds timeout);
void SetPrivilegeBounds(std::size_t lookups, std::size_t userLookups);

// The URL of the question: the template with every "${project_uuid}" replaced by the project's
// canonical text, then every "${user_uuid}" by the user's.
std::string PrivilegeURL(std::string_view url_template, const boost::uuids::uuid& user,
                         const boost::uuids::uuid& project);

// Every question goes to one lookup thread of the process, which runs up to the bounds at once
// and keeps its connections to the account service open between them; none holds the thread
// that asked while it waits. The thread comes with the first question and ends a moment after the
// last answer (net::JoinThreads waits for it).

// What came back for one question, not yet judged: the caller judges it (and prints what the
// judgement prints) on its own thread with JudgeAnswer.
struct AccessAnswer {
  std::string user, project;  // the canonical texts asked about
  std::string failure;        // the line to print when no reply came (not built, transport error)
  std::string body;           // the reply's body otherwise
  // The kind of a failure that the operator should hear of in the service log (a transport
  // error's code, no turn in time); empty for none and for a question withdrawn by its asker or
  // by the stop, which is no fault of the account service.
  std::string kind;
};

// Whoever asks on behalf of one connection: withdrawing it answers that connection's pending
// questions at once (no access) and closes their connections to the account service.
struct Asker {
  std::atomic<bool> withdrawn{false};
  // Set before the first question, when given: true once the connection has ended, which
  // withdraws its questions too (looked at every few hundred milliseconds while they wait).
  std::function<bool()> ended;
  bool Withdrawn() const { return withdrawn.load() || (ended && ended()); }
};
std::shared_ptr<Asker> NewAsker();
void Withdraw(const std::shared_ptr<Asker>& asker);
// The stop: answers every pending question at once (no access), and every later one as it comes.
void StopPrivilegeLookups();
// Questions pending now (waiting for a turn or on their way), for tests and benchmarks.
std::size_t PendingLookups();
// Forgets which failures the service log has heard of lately (tests).
void ResetLookupFailureLog();
// The accepted reply, or nullopt with its line printed ("No access ...", "User or project
// mismatch in request and response. ...", or the failure). A failure of the lookup itself (and
// a reply that is not JSON) also goes to the service log, once a minute for each kind.
std::optional<m> JudgeAnswer(const AccessAnswer& answer);
// The right an answer gives: the "privilege" text of the accepted reply, or empty.
std::string RightOf(const AccessAnswer& answer);

// Asks without waiting. `done` runs once with the answer within the time limit: on the lookup
// thread, or on this one when the question cannot be asked at all. It must not block: hand the
// answer on.
// `asker`, when given, can withdraw the question.
void AskAccess(const boost::uuids::uuid& user, const boost::uuids::uuid& project,
               std::function<void(AccessAnswer)> done, std::shared_ptr<Asker> asker = nullptr);
// Several questions at once; `done` runs once with every answer, in the order asked.
void AskAccessAll(const boost::uuids::uuid& user, const std::vector<boost::uuids::uuid>& projects,
                  std::function<void(std::vector<AccessAnswer>)> done, std::shared_ptr<Asker> asker = nullptr);

// The blocking forms, for a thread that serves one caller only (an HTTP handler): the question
// goes through the lookup thread, and this thread waits for its answer.
// The "privilege" text of an accepted reply, or empty: no reply in time, a refused or
// unreadable one, or one whose echo does not name this user and project.
std::string GetAccessRight(const boost::uuids::uuid& user, const boost::uuids::uuid& project);
// Whether the account service accepts the question at all (an empty right counts).
bool HasPrivilege(const boost::uuids::uuid& user, const boost::uuids::uuid& project);

}  // namespace data_server::env
