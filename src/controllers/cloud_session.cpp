#include "controllers/cloud_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controllers/controllers.hpp"
#include "controllers/local.hpp"
#include "controllers/net_ws.hpp"
#include "controllers/tickets.hpp"
#include "data_server/env/party.hpp"
#include "data_server/env/privilege.hpp"
#include "data_server/graphql_server.hpp"
#include "json/utf8.hpp"
#include "data_server/print.hpp"
#include "json/writer.hpp"
#include "middleware/guards.hpp"
#include "net/reply.hpp"
#include "net/thread.hpp"
#include "net/ws_session.hpp"
#include "utils/allocator.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"
#include "utils/ws_message.hpp"

namespace controllers {

using data_server::PrintLine;

static_assert(data_server::GraphqlServer::kMaxAskedAhead == 16, "kTooManyOpens names the bound");

namespace {

// A message or result larger than this is not kept in the heap once answered.
constexpr std::size_t kLargeMessage = 1 << 20;

std::chrono::steady_clock::duration ReadDeadline() {
  static const std::chrono::seconds deadline(data_server::NumberSetting(
      "TOLVANE_WS_READ_DEADLINE", static_cast<std::uint64_t>(kDefaultReadDeadline.count())));
  return deadline;
}

// The per-session log file: every line with the date and time prefix, written with one call.
class SessionLog {
 public:
  explicit SessionLog(int fd) : fd_(fd) {}
  ~SessionLog() { ::close(fd_); }
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  void Line(std::string_view text) const {
    std::string line = utils::LogPrefix(std::time(nullptr));
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

utils::WSMessage Refusal(std::string id, std::uint64_t status, std::string_view text) {
  utils::WSMessage msg;
  msg.ID = std::move(id);
  msg.Status = status;
  msg.Data = utils::RawJSON{createInternalError(text)};
  return msg;
}

// One cloud WebSocket connection of user u. Its calls come one after the other on the
// server's I/O or session threads: the connection has no thread of its own, and no watcher thread
// either (the session's signal calls it back).
class CloudSession final : public net::WsHandler {
 public:
  CloudSession(boost::uuids::uuid user, std::string ticket, std::chrono::steady_clock::time_point ticketExpiry)
      : user_(user), ticket_(std::move(ticket)), ticketExpiry_(ticketExpiry) {}

  void OnOpen(net::WsSession& session) override {
    // Set-up, in order; the clean-up in OnEnd undoes it backwards.
    // Checked at start; once serving, nothing here may end the process.
    std::string logdir = utils::GetEnvVar("LOGDIR", false);
    std::string name = SessionLogName(logdir, boost::uuids::to_string(user_), std::time(nullptr));
    int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      // A full disk, a directory gone or no descriptor left refuses this session alone: the
      // service and every other session go on. Nothing of the session is set up, so its end
      // has nothing to undo; the close ends its reading before any message is served.
      const int err = errno;
      utils::Log("error opening file: open " + name + ": " + std::strerror(err));
      (void)session.SendClose(kSessionLogFailedCode, std::string(kSessionLogFailedReason));
      session.Close();
      return;
    }
    log_ = std::make_shared<SessionLog>(fd);

    auto [id, signal] = sessionManager->AddNewSessionForUser(user_);
    sessionID_ = id;
    log_->Line("upgrading");

    std::shared_ptr<SessionLog> log = log_;
    ws_ = std::make_shared<NetWS>(session.shared_from_this(), nullptr,
                                  [log](std::string_view line) { log->Line(line); });
    server_ = std::shared_ptr<data_server::GraphqlServer>(
        data_server::NewGraphqlServer(user_, partyManager, ws_, /*local=*/false).release());
    // Every right a request needs is asked ahead while its turn is parked: none is asked (and
    // waited for) on a session worker.
    server_->env->AnswersOnly();
    // A connection that ends while its turn is parked says so only by Gone(): its questions go.
    asker_->ended = [weak = std::weak_ptr<net::WsSession>(session.shared_from_this())] {
      auto s = weak.lock();
      return !s || s->Gone()->load();
    };
    session.SetReadDeadline(std::chrono::steady_clock::now() + ReadDeadline());

    // The watcher: called back when a newer connection of the same user replaces this one (or
    // with false when this session ends first). It runs on whatever thread offers, under the
    // session manager's lock, so it only queues the close frame; leaving the party (which may
    // wait for a request of this connection to finish) happens on a thread of its own.
    signal->Watch([log, ws = ws_, server = server_, asker = asker_](bool replaced) {
      log->Line("closing due to another connection");
      if (!replaced) return;
      // The newer connection has the user's seat from now on: this one joins nothing more, and
      // its questions to the account service are withdrawn (its parked turn then runs with no
      // rights and opens nothing).
      server->env->Retire();
      data_server::env::Withdraw(asker);
      (void)ws->WriteClose(kReplacedCode, kReplacedReason);
      auto started = net::StartThread([server] { server->Close(nullptr); });
      if (!started.ok()) server->Close(nullptr);
    });
  }

  void OnPing(net::WsSession& session, std::string_view) override {
    session.SetReadDeadline(std::chrono::steady_clock::now() + ReadDeadline());
  }

  void OnMessage(net::WsSession& session, std::string& frame, bool) override {
    session.SetReadDeadline(std::chrono::steady_clock::now() + ReadDeadline());
    bool large = frame.size() > kLargeMessage;
    const std::size_t frame_bytes = frame.size();
    std::string id;
    Guarded(id, large, [&] {
      utils::WSDecoded decoded = utils::DecodeWSMessage(frame);
      // Decoded, a large frame is not held through the request too.
      if (large) std::string().swap(frame);
      id = decoded.msg.ID;
      std::string why;
      std::optional<std::string_view> request = RequestText(decoded, why);
      if (!request) {
        // The frame itself is not logged: it may hold an access token.
        log_->Line("undecodable message of " + std::to_string(frame_bytes) + " bytes");
        log_->Line(why);
        Write(Refusal(decoded.msg.ID, 400, "Unable to unmarshal message"));
      } else {
        Serve(session, decoded.msg, *request, large);
      }
    });
    if (large) {
      std::string().swap(frame);
      utils::ReleaseFreedMemory();
    }
  }

  void OnEnd(net::WsSession& session, const std::string& why) override {
    if (!log_) return;  // refused in OnOpen: nothing was set up
    // Exit steps.
    server_->env->Retire();
    data_server::env::Withdraw(asker_);
    log_->Line("Closing connection " + why);
    utils::WSMessage closing = Refusal("", 500, why);
    server_->Close(&closing);
    ws_->Close();
    // Clean-up steps, in the reverse order of the set-up.
    ws_->Close();
    server_->Close(nullptr);
    log_->Line("CLOSING EVERYTHING " + session.RemoteAddress());
    sessionManager->RemoveSession(sessionID_);
    // The writer holds the session: let it go with the connection.
    server_.reset();
    ws_.reset();
    log_.reset();
  }

  void OnUpgradeFailed(const std::string& why) override {
    PrintLine(why);
    // The handshake did not complete: the ticket may be presented again while still valid.
    RestoreTicket(*tickets, ticket_, boost::uuids::to_string(user_), ticketExpiry_);
  }

 private:
  void Write(const utils::WSMessage& msg) {
    if (auto sent = ws_->WriteJSON(msg); !sent.ok()) log_->Line(sent.error().Message());
  }

  // Runs `serve`; a request that runs out of memory is answered with that one error and the
  // connection goes on.
  template <class F>
  void Guarded(const std::string& id, bool& large, F&& serve) {
    try {
      serve();
    } catch (const std::bad_alloc&) {
      // This request could not be served; what it held is freed and the connection goes on.
      log_->Line(std::string(graphql::kOutOfMemoryMessage));
      utils::WSMessage reply;
      reply.ID = id;
      reply.Status = 200;
      reply.Data = utils::RawJSON{std::string(R"({"data":null,"errors":[{"message":")") +
                                  std::string(graphql::kOutOfMemoryMessage) + "\"}]}"};
      Write(reply);
      large = true;
    }
  }

  void Serve(net::WsSession& session, const utils::WSMessage& msg, std::string_view request, bool& large) {
    std::string data;
    json::Writer w(data);
    w.String(request);
    log_->Line("REQUEST " + msg.ID + " " + data);
    auto [valid, tokenUser] = middleware::AccountAccessValidation(msg.Auth);
    if (!valid) {
      log_->Line("Invalid Access Token");
      Write(Refusal(msg.ID, 401, "Invalid Access Token"));
      return;
    }
    if (tokenUser != user_) {
      log_->Line("Invalid user");
      Write(Refusal(msg.ID, 401, "Invalid user"));
      return;
    }
    // Copied only when it needs mending: the decoded text is what the request reads.
    std::string mended;
    std::string_view text = request;
    if (!json::IsValidUtf8(text)) text = mended = ReplaceInvalidUTF8(text);
    // The account service may take long to answer the rights that the request's dbOpen fields
    // need: they are asked first, and meanwhile this turn is parked, holding no thread that
    // serves other connections (this connection's next message waits). The request then runs
    // on a session worker with the answers at hand.
    std::vector<boost::uuids::uuid> projects = server_->AccessQuestions(text);
    if (projects.size() > data_server::GraphqlServer::kMaxAskedAhead) {
      // Like a request past the document bounds: nothing of it runs.
      log_->Line(std::string(kTooManyOpens));
      utils::WSMessage reply;
      reply.ID = msg.ID;
      reply.Status = 200;
      reply.Data = utils::RawJSON{R"({"data":null,)" + createInternalError(kTooManyOpens).substr(1)};
      Write(reply);
      return;
    }
    std::shared_ptr<net::ParkedTurn> parked = projects.empty() ? nullptr : session.Park();
    if (parked) {
      auto rest = [this, id = msg.ID, tokenUser, owned = std::string(text)](
                      std::vector<data_server::env::AccessAnswer> answers, net::WsSession& s) {
        bool big = owned.size() > kLargeMessage;
        Guarded(id, big, [&] {
          server_->env->GiveAnswers(std::move(answers));
          Run(s, id, tokenUser, owned, big);
        });
        server_->env->DropAnswers();
        if (big) utils::ReleaseFreedMemory();
      };
      data_server::env::AskAccessAll(
          user_, projects,
          [parked, rest](std::vector<data_server::env::AccessAnswer> answers) mutable {
            parked->Resume([rest, answers = std::move(answers)](net::WsSession& s) mutable {
              rest(std::move(answers), s);
            });
          },
          asker_);
      return;
    }
    Run(session, msg.ID, tokenUser, text, large);
  }

  // The request, its reply, and the reply's way to the sender or the party.
  void Run(net::WsSession& session, const std::string& id, const boost::uuids::uuid& tokenUser, std::string_view text,
           bool& large) {
    graphql::ExecuteResult result = server_->ExecuteQuery(text, session.Gone());
    large = large || result.json.size() > kLargeMessage;
    utils::WSMessage reply;
    reply.ID = id;
    reply.Status = 200;
    reply.User = boost::uuids::to_string(tokenUser);
    bool failed = result.HasErrors();
    reply.Data = utils::RawJSON{std::move(result.json)};
    // A successful mutation on the open project is the party's; anything else, and a
    // connection that is not (or no longer) its user's member of a party, is answered alone.
    if (!failed && server_->IsConnectedToDB() && text.starts_with("mutation") &&
        partyManager->SendResponse(user_, reply, server_->env.get())) {
      return;
    }
    Write(reply);
  }

  const boost::uuids::uuid user_;
  const std::string ticket_;
  const std::chrono::steady_clock::time_point ticketExpiry_;
  std::shared_ptr<SessionLog> log_;
  boost::uuids::uuid sessionID_{};
  std::shared_ptr<NetWS> ws_;
  std::shared_ptr<data_server::GraphqlServer> server_;
  // Withdraws this connection's questions to the account service when it ends or is replaced.
  const std::shared_ptr<data_server::env::Asker> asker_ = data_server::env::NewAsker();
};

}  // namespace

std::string createInternalError(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("errors");
  w.BeginArray();
  w.BeginObject();
  w.Key("message");
  w.String(text);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return out;
}

std::string SessionLogName(std::string_view logdir, std::string_view user, std::time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::string name(logdir);
  name.append(user).append("-").append(date);
  return name;
}

void ServeTolvane(net::Request& req, net::Response& res) {
  std::optional<std::string> ticket = net::FirstQueryValue(req.query, "ticket");
  if (!ticket) {
    utils::Respond(res, utils::Message(false, "Malformed ticket."));
    return;
  }
  // A ticket is a credential: it is never printed.
  std::optional<std::chrono::steady_clock::time_point> expiry = TicketExpiry(*tickets, *ticket);
  utils::Result<std::string> taken = TakeTicket(*tickets, *ticket);
  boost::uuids::uuid user{};
  if (!taken.ok() || !expiry || !utils::ParseUUID(*taken, user)) {
    utils::Respond(res, utils::Message(false, "Invalid ticket."));
    return;
  }
  sessionManager->RemoveUserSessions(user);
  auto session = std::make_shared<CloudSession>(user, *ticket, *expiry);
  auto upgraded = net::UpgradeSession(req, res, CheckOrigin, session);
  if (!upgraded.ok()) {
    PrintLine(upgraded.error().Message());
    // A failed upgrade does not use the ticket up.
    RestoreTicket(*tickets, *ticket, *taken, *expiry);
    return;
  }
  PrintLine("tickets left: " + std::to_string(TicketCount(*tickets)));
}

}  // namespace controllers
