#pragma once
// The user of one live connection and the project that connection has open.
#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data_server/env/privilege.hpp"
#include "data_server/env/ws.hpp"
#include "models/db_wrapper.hpp"
#include "models/id_manager.hpp"
#include "storage/connection.hpp"
#include "utils/result.hpp"
#include "utils/ws_message.hpp"

namespace data_server::env {

inline constexpr std::string_view kRightOwner = "owner";
inline constexpr std::string_view kRightWrite = "write";
inline constexpr std::string_view kRightRead = "read";
inline constexpr std::string_view kNotAllowedToChange = "You are not allowed to change this project.";
// A cloud project whose database cannot be opened; why goes to the service log.
inline constexpr std::string_view kUnableToOpen = "Unable to open database";
inline constexpr std::string_view kReplacedConnection = "this connection has been replaced by a newer one of its user";

// The parties of cloud mode; local connections have none.
class PartyManager;

// The user of one connection and the user's right on the open project. The right may be
// changed from other threads (a party's privilege change), so every access is locked.
class ConnectedUser {
 public:
  ConnectedUser(boost::uuids::uuid user, std::shared_ptr<WS> conn) : User(user), Conn(std::move(conn)) {}

  const boost::uuids::uuid User;
  const std::shared_ptr<WS> Conn;  // null: writes fail

  std::string AccessRight() const;
  void SetAccessRight(std::string right);

  // Success with the right "write" or "owner"; else the error "You are not allowed to change this
  // project.".
  utils::Result<void> CanMutate() const;
  // The right is "read", "write" or "owner".
  bool CanQuery() const;
  // Sends a frame to this user; an error when the user has no writer.
  utils::Result<void> WriteJSON(const utils::WSMessage& msg) const;

 private:
  mutable std::mutex mu_;
  std::string accessRight_;
};

class UserEnv;

// The open project as a resolver uses it: while the lease lives the project cannot be closed
// under it (a close from another thread waits until the lease is gone).
struct ProjectLease {
  std::shared_lock<std::shared_mutex> lock;
  storage::Connection* db = nullptr;
  models::IDManager* ids = nullptr;
  bool offline = false;  // SQLite project file: the queries choose their dialect by it
};

class UserEnv : public std::enable_shared_from_this<UserEnv> {
 public:
  UserEnv(boost::uuids::uuid user, std::shared_ptr<PartyManager> partyManager, std::shared_ptr<WS> ws, bool local);

  ConnectedUser& User() { return user_; }
  const ConnectedUser& User() const { return user_; }
  bool IsLocal() const { return local_; }

  // The open project, or nullopt while none is open.
  std::optional<ProjectLease> Use() const;
  // Opens the project for the connection. Local: the SQLite file `projectName`, the right
  // "owner" and the counters every connection of this process on that file shares. Cloud: the
  // account service's right on the project `projectUUID` (none: "user does not have access to
  // the project"), its PostgreSQL database (none: kUnableToOpen, the reason in the service log),
  // and its party with the party's counters. The environment must be held by a shared_ptr.
  utils::Result<void> Connect(std::string_view projectName, std::string_view projectUUID);
  // Closes the project and clears the right and counters; cloud: leaves the party (this
  // connection's membership only), whose leaving member gets `closing` when given.
  utils::Result<void> Disconnect(const utils::WSMessage* closing);
  // Answers of the account service asked ahead of the request about to run on this connection,
  // so that its dbOpen fields find their rights without waiting: the first answer about a
  // project goes to the next Connect of that project, and Connect asks (and waits) only for a
  // project it has no answer about. DropAnswers discards the rest once the request is done.
  void GiveAnswers(std::vector<AccessAnswer> answers);
  void DropAnswers();
  // Connect finds its rights only among the answers given, and asks nothing itself: a project
  // without one gets no access (for a connection whose turns must not wait on the account
  // service).
  void AnswersOnly() { answersOnly_.store(true); }
  // The connection has ended or a newer one of its user has replaced it: it never opens a
  // project or joins a party again (a dbOpen that was waiting for its right is refused). Its
  // seat, if any, is left by Disconnect as before.
  void Retire() { retired_.store(true); }
  bool Retired() const { return retired_.load(); }
  // Does nothing; kept for callers of the party interface.
  utils::Result<void> ForceDisconnect() { return utils::Ok(); }

  // A copy of the handle's visible state (name, uuid, status, access) for the "DBWrapper" type.
  models::DBWrapper Snapshot() const;
  bool IsOpen() const;
  // The project UUID of the open database (nil when none is open).
  boost::uuids::uuid OpenProjectUUID() const;

 private:
  friend class PartyManager;
  // The right of an answer given for the project, else asked of the account service now.
  std::string AccessRightFor(const boost::uuids::uuid& project);
  // The party's close of a leaving member's database (the right and counters stay), made after
  // the party has let go of its locks: only while the open `opened` (a value of opened_) is
  // still the current one, so that a close that comes late never closes a newer open.
  void closeForParty(std::uint64_t opened);

  ConnectedUser user_;
  std::shared_ptr<PartyManager> partyManager_;
  bool local_;

  // Serialises Connect and Disconnect of this environment (the connection's own requests and a
  // close from outside its loop). Taken before the party manager's lock, which is taken before
  // mu_.
  std::mutex opMu_;
  // Guards dbw_ and ids_: resolvers hold it shared while they use the database, open and close
  // hold it exclusively.
  mutable std::shared_mutex mu_;
  models::DBWrapper dbw_;
  std::shared_ptr<models::IDManager> ids_;
  // Counts the opens of dbw_ (changed under mu_); read by the party without it.
  std::atomic<std::uint64_t> opened_{0};
  std::mutex answersMu_;
  std::vector<AccessAnswer> answers_;
  std::atomic<bool> answersOnly_{false};
  std::atomic<bool> retired_{false};
};

std::shared_ptr<UserEnv> NewUserEnv(boost::uuids::uuid user, std::shared_ptr<PartyManager> partyManager,
                                    std::shared_ptr<WS> ws, bool local);

}  // namespace data_server::env
