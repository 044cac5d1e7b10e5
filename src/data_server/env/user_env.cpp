#include "data_server/env/user_env.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <utility>

#include "data_server/env/party.hpp"
#include "data_server/env/privilege.hpp"
#include "data_server/print.hpp"
#include "models/config.hpp"
#include "models/file_id_managers.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace data_server::env {

std::string ConnectedUser::AccessRight() const {
  std::lock_guard lock(mu_);
  return accessRight_;
}

void ConnectedUser::SetAccessRight(std::string right) {
  std::lock_guard lock(mu_);
  accessRight_ = std::move(right);
}

utils::Result<void> ConnectedUser::CanMutate() const {
  std::lock_guard lock(mu_);
  if (accessRight_ == kRightWrite || accessRight_ == kRightOwner) return utils::Ok();
  return utils::Error(std::string(kNotAllowedToChange), utils::Error::Code::kDenied);
}

bool ConnectedUser::CanQuery() const {
  std::lock_guard lock(mu_);
  return accessRight_ == kRightRead || accessRight_ == kRightWrite || accessRight_ == kRightOwner;
}

utils::Result<void> ConnectedUser::WriteJSON(const utils::WSMessage& msg) const {
  if (!Conn) {
    return utils::Error("connection is nil, user does not seem to be connected", utils::Error::Code::kConnection);
  }
  return Conn->WriteJSON(msg);
}

UserEnv::UserEnv(boost::uuids::uuid user, std::shared_ptr<PartyManager> partyManager, std::shared_ptr<WS> ws,
                 bool local)
    : user_(user, std::move(ws)),
      partyManager_(std::move(partyManager)),
      local_(local),
      dbw_(models::NewDBWrapper(models::defaultDBDriver)) {}

std::shared_ptr<UserEnv> NewUserEnv(boost::uuids::uuid user, std::shared_ptr<PartyManager> partyManager,
                                    std::shared_ptr<WS> ws, bool local) {
  return std::make_shared<UserEnv>(user, std::move(partyManager), std::move(ws), local);
}

std::optional<ProjectLease> UserEnv::Use() const {
  std::shared_lock lock(mu_);
  const auto& db = dbw_.DB();
  if (dbw_.Status != models::kStatusOpen || !db || !ids_) return std::nullopt;
  ProjectLease lease;
  lease.db = db.get();
  lease.ids = ids_.get();
  lease.offline = dbw_.IsOffline();
  lease.lock = std::move(lock);
  return lease;
}

utils::Result<void> UserEnv::Connect(std::string_view projectName, std::string_view projectUUID) {
  std::lock_guard op(opMu_);
  if (!local_ && !partyManager_) {
    // Cloud projects need the account service's right and a party.
    return utils::Error("cloud projects cannot be opened by this service", utils::Error::Code::kDenied);
  }
  if (local_) {
    user_.SetAccessRight(std::string(kRightOwner));
    std::unique_lock lock(mu_);
    ids_.reset();  // the counters belong to the project being replaced
    if (auto err = dbw_.Open(projectName, projectUUID); !err.ok()) return utils::Error(err.error().Message());
    // Other connections of this process on the same file allocate from the same counters.
    ids_ = dbw_.IsOffline() ? models::FileIDManager(std::string(projectName), *dbw_.DB())
                            : models::NewIDManager(*dbw_.DB());
    dbw_.Access = std::string(kRightOwner);
    return utils::Ok();
  }

  boost::uuids::uuid project{};
  if (!utils::ParseUUID(projectUUID, project)) {
    std::string err = "invalid UUID format";
    PrintLine(err);
    return utils::Error(err, utils::Error::Code::kInvalid);
  }
  if (retired_.load()) return utils::Error(std::string(kReplacedConnection), utils::Error::Code::kDenied);
  std::string right = AccessRightFor(project);
  if (right != kRightOwner && right != kRightWrite && right != kRightRead) {
    return utils::Error("user does not have access to the project", utils::Error::Code::kDenied);
  }
  // Replaced while its right was asked: the seat is the newer connection's.
  if (retired_.load()) return utils::Error(std::string(kReplacedConnection), utils::Error::Code::kDenied);
  user_.SetAccessRight(right);
  // A project still open on this connection is closed by the open below: its party is left
  // first, so that the party never closes the database opened here.
  partyManager_->Disconnect(user_.User, nullptr, this);
  {
    std::unique_lock lock(mu_);
    ids_.reset();
    opened_.fetch_add(1);
    if (auto err = dbw_.Open(projectName, projectUUID); !err.ok()) {
      // The database server's words (its host and port, the database's name) are for the
      // operator's log, not for every client.
      utils::Log("Unable to open database " + boost::uuids::to_string(project) + " for user " +
                 boost::uuids::to_string(user_.User) + ": " + err.error().Message());
      return utils::Error(std::string(kUnableToOpen));
    }
  }
  if (!partyManager_->Join(shared_from_this())) {
    // Retired between the look above and the join: the database opened here goes again.
    std::unique_lock lock(mu_);
    (void)dbw_.Close();
    ids_.reset();
    user_.SetAccessRight({});
    return utils::Error(std::string(kReplacedConnection), utils::Error::Code::kDenied);
  }
  std::unique_lock lock(mu_);
  dbw_.Access = right;
  return utils::Ok();
}

void UserEnv::GiveAnswers(std::vector<AccessAnswer> answers) {
  std::lock_guard lock(answersMu_);
  answers_ = std::move(answers);
}

void UserEnv::DropAnswers() {
  std::lock_guard lock(answersMu_);
  answers_.clear();
}

std::string UserEnv::AccessRightFor(const boost::uuids::uuid& project) {
  const std::string text = boost::uuids::to_string(project);
  std::optional<AccessAnswer> given;
  {
    std::lock_guard lock(answersMu_);
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if (it->project != text) continue;
      given = std::move(*it);
      answers_.erase(it);
      break;
    }
  }
  // Judged here, so that its line is printed where an asked answer's would be.
  if (given) return RightOf(*given);
  if (answersOnly_.load()) {
    PrintLine("No access: the right of project " + text + " was not asked ahead of the request");
    return {};
  }
  return GetAccessRight(user_.User, project);
}

utils::Result<void> UserEnv::Disconnect(const utils::WSMessage* closing) {
  std::lock_guard op(opMu_);
  utils::Result<void> closed;
  {
    std::unique_lock lock(mu_);
    closed = dbw_.Close();
    ids_.reset();
    dbw_.Access.clear();
  }
  user_.SetAccessRight({});
  if (!closed.ok()) {
    utils::Log(closed.error().Message());
    PrintLine(closed.error().Message());
    return utils::Error(closed.error().Message());
  }
  // Only this connection's membership: a newer connection of the same user keeps its own.
  if (!local_ && partyManager_) partyManager_->Disconnect(user_.User, closing, this);
  return utils::Ok();
}

void UserEnv::closeForParty(std::uint64_t opened) {
  std::unique_lock lock(mu_);
  if (opened_.load() == opened) (void)dbw_.Close();
}

boost::uuids::uuid UserEnv::OpenProjectUUID() const {
  std::shared_lock lock(mu_);
  return dbw_.Status == models::kStatusOpen ? dbw_.UUID : boost::uuids::uuid{};
}

models::DBWrapper UserEnv::Snapshot() const {
  std::shared_lock lock(mu_);
  models::DBWrapper copy = models::NewDBWrapper(dbw_.Driver);
  copy.Name = dbw_.Name;
  copy.UUID = dbw_.UUID;
  copy.Status = dbw_.Status;
  copy.Access = dbw_.Access;
  return copy;
}

bool UserEnv::IsOpen() const {
  std::shared_lock lock(mu_);
  return dbw_.Status == models::kStatusOpen;
}

}  // namespace data_server::env
