#pragma once
// Parties: the connections that have one cloud project open at the same time. A party shares
// one set of identifier counters among its members and is the way frames reach all of them:
// the member count when someone joins or leaves, a member's new right, a revocation, and the
// reply to each member's successful mutation.
//
// Frames to members are only queued on each member's writer, whose queue is bounded and never
// waits on the socket: a member that stops reading is dropped by its own connection and cannot
// hold up the party. Lock order: the manager's lock, then a member's environment (its project
// database), then its writer.
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "models/id_manager.hpp"
#include "utils/ws_message.hpp"

namespace data_server::env {

class UserEnv;

inline constexpr std::string_view kPartyFrameID = "i_0";
inline constexpr std::string_view kRevokedMessage = "Your access to the project has been revoked by the project owner.";

// The frames a party pushes.
utils::WSMessage SizeFrame(std::size_t n);
utils::WSMessage NewRightFrame(std::string_view right);
utils::WSMessage RevocationFrame();

class PartyManager {
 public:
  // Makes the environment a member of the party of the project it has just opened (and takes
  // its user out of a party of another project), shares the party's counters with it (made from
  // its database when the party is new), and sends every member the new count.
  void Join(const std::shared_ptr<UserEnv>& ue);
  // Takes user u out of its party: every member gets the new count, the leaver's project
  // database is closed and it is sent `c` when given. With `from`, only when `from` is the
  // connection that is the member: a leave from a user's older connection, replaced meanwhile by
  // a newer one, changes nothing of the newer one's membership.
  void Disconnect(const boost::uuids::uuid& u, const utils::WSMessage* c, const UserEnv* from = nullptr);
  // Takes every member of project p's party whose right is not "owner" out, each with a
  // revocation frame of its own.
  void DisconnectAll(const boost::uuids::uuid& p);
  // Sets the right of user u in project p's party and tells that member alone.
  void ChangePrivilege(const boost::uuids::uuid& u, const boost::uuids::uuid& p, const std::string& r);
  // Writes f to every member of u's party, the sender included. With `from`, only when `from`
  // is the member; false when nothing was sent (u, or that connection, is in no party).
  bool SendResponse(const boost::uuids::uuid& u, const utils::WSMessage& f, const UserEnv* from = nullptr);

  // The number of members of project p's party (0 when it has none), and of parties.
  std::size_t PartySize(const boost::uuids::uuid& p) const;
  std::size_t PartyCount() const;

 private:
  struct PartyProject {
    boost::uuids::uuid projectID{};
    std::shared_ptr<models::IDManager> idmanager;
    std::unordered_map<boost::uuids::uuid, std::shared_ptr<UserEnv>> userConns;
  };

  // Under mux.
  void disconnect(const boost::uuids::uuid& u, const utils::WSMessage* c, const UserEnv* from);
  static void sendResponse(PartyProject& party, const utils::WSMessage& f, bool printFailures);

  mutable std::mutex mux;
  std::unordered_map<boost::uuids::uuid, std::unique_ptr<PartyProject>> partiesByProject;
  std::unordered_map<boost::uuids::uuid, boost::uuids::uuid> projectsByUser;
};

std::shared_ptr<PartyManager> NewPartyManager();

}  // namespace data_server::env
