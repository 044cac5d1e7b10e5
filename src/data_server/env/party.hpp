#pragma once
// Parties: the connections that have one cloud project open at the same time. A party shares
// one set of identifier counters among its members and is the way frames reach all of them:
// the member count when someone joins or leaves, a member's new right, a revocation, and the
// reply to each member's successful mutation.
//
// Locks: the manager's lock guards only its two tables and is never held across anything but
// their look-ups, so no party waits on another's database, members or prints. Each party has a
// lock of its own that orders its members, its counters and the frames it sends them. Order: a
// party's lock, then the manager's; a party's lock, then a member's environment, then its
// writer. A leaver's database is closed, and every line printed, after the locks are let go.
// Frames to members are only queued on each member's writer, whose queue is bounded and never
// waits on the socket: a member that stops reading is dropped by its own connection.
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
  // its database when the party is new), and sends every member the new count. A seat belongs to
  // a connection: a retired environment (its connection ended or replaced) joins nothing, and
  // false says so.
  bool Join(const std::shared_ptr<UserEnv>& ue);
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
    // Guards the fields below and orders the frames to the members.
    std::mutex mu;
    // Set, with the party taken out of partiesByProject, when its last member left: a thread
    // that found it before must look again.
    bool gone = false;
    std::shared_ptr<models::IDManager> idmanager;
    std::unordered_map<boost::uuids::uuid, std::shared_ptr<UserEnv>> userConns;
  };
  using Party = std::shared_ptr<PartyProject>;
  // A member taken out: its database is closed, and its frame sent, once the locks are let go.
  struct Leaver {
    std::shared_ptr<UserEnv> env;
    std::uint64_t opened = 0;  // the open of its database that was the member
    std::optional<utils::WSMessage> frame;
  };
  enum class Removal { kRemoved, kNotMember, kMoved };

  Party find(const boost::uuids::uuid& p) const;
  // The party of p, locked and still in the table; a null party when there is none.
  std::pair<Party, std::unique_lock<std::mutex>> lockParty(const boost::uuids::uuid& p) const;
  // Under party.mu: takes u out (only the connection `from` when given), sends the count, and
  // drops the party with its last member. kMoved: u's record names another party now.
  Removal removeLocked(PartyProject& party, const boost::uuids::uuid& u, const UserEnv* from,
                       std::vector<Leaver>& leavers);
  void dropLocked(PartyProject& party);
  // The user's entry in the party of project `earlier`, which the user left by joining another.
  void leaveEarlier(const boost::uuids::uuid& u, const boost::uuids::uuid& earlier);
  void disconnect(const boost::uuids::uuid& u, const utils::WSMessage* c, const UserEnv* from);
  static void finish(std::vector<Leaver>& leavers);
  // Under party.mu; the failures to print go to `failures` when given.
  static void sendResponse(PartyProject& party, const utils::WSMessage& f, std::vector<std::string>* failures);

  // Guards the two tables.
  mutable std::mutex mux;
  std::unordered_map<boost::uuids::uuid, Party> partiesByProject;
  std::unordered_map<boost::uuids::uuid, boost::uuids::uuid> projectsByUser;
};

std::shared_ptr<PartyManager> NewPartyManager();

}  // namespace data_server::env
