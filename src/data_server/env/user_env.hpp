#pragma once
// The user of one live connection and the project that connection has open.
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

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

class UserEnv {
 public:
  UserEnv(boost::uuids::uuid user, std::shared_ptr<PartyManager> partyManager, std::shared_ptr<WS> ws, bool local);

  ConnectedUser& User() { return user_; }
  const ConnectedUser& User() const { return user_; }
  bool IsLocal() const { return local_; }

  // The open project, or nullopt while none is open.
  std::optional<ProjectLease> Use() const;
  // Opens the project for the connection (local: the SQLite file `projectName`, the right
  // "owner" and the counters every connection of this process on that file shares).
  utils::Result<void> Connect(std::string_view projectName, std::string_view projectUUID);
  // Closes the project and clears the right and counters; cloud: leaves the party, whose
  // leaving member gets `closing` when given.
  utils::Result<void> Disconnect(const utils::WSMessage* closing);
  // Does nothing; kept for callers of the party interface.
  utils::Result<void> ForceDisconnect() { return utils::Ok(); }

  // A copy of the handle's visible state (name, uuid, status, access) for the "DBWrapper" type.
  models::DBWrapper Snapshot() const;
  bool IsOpen() const;

 private:
  ConnectedUser user_;
  std::shared_ptr<PartyManager> partyManager_;
  bool local_;

  // Guards dbw_ and ids_: resolvers hold it shared while they use the database, open and close
  // hold it exclusively.
  mutable std::shared_mutex mu_;
  models::DBWrapper dbw_;
  std::shared_ptr<models::IDManager> ids_;
};

std::shared_ptr<UserEnv> NewUserEnv(boost::uuids::uuid user, std::shared_ptr<PartyManager> partyManager,
                                    std::shared_ptr<WS> ws, bool local);

}  // namespace data_server::env
