#include "data_server/env/party.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <utility>
#include <vector>

#include "data_server/env/user_env.hpp"
#include "data_server/print.hpp"

namespace data_server::env {

namespace {

utils::WSMessage PartyFrame(std::uint64_t status, std::string json) {
  utils::WSMessage msg;
  msg.ID = std::string(kPartyFrameID);
  msg.Status = status;
  msg.Data = utils::RawJSON{std::move(json)};
  return msg;
}

}  // namespace

utils::WSMessage SizeFrame(std::size_t n) {
  return PartyFrame(200, "{\"connection_count\":" + std::to_string(n) + "}");
}

utils::WSMessage NewRightFrame(std::string_view right) {
  std::string json;
  json::Writer w(json);
  w.BeginObject();
  w.Key("access_privilege");
  w.String(right);
  w.EndObject();
  return PartyFrame(200, std::move(json));
}

utils::WSMessage RevocationFrame() {
  std::string json;
  json::Writer w(json);
  w.BeginObject();
  w.Key("errors");
  w.BeginArray();
  w.BeginObject();
  w.Key("message");
  w.String(kRevokedMessage);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return PartyFrame(403, std::move(json));
}

std::shared_ptr<PartyManager> NewPartyManager() { return std::make_shared<PartyManager>(); }

void PartyManager::sendResponse(PartyProject& party, const utils::WSMessage& f, bool printFailures) {
  // Each write only queues the frame on the member's connection: no member's socket is waited
  // for here, so one that stops reading holds up nobody (its connection drops it).
  for (auto& [user, member] : party.userConns) {
    auto sent = member->User().WriteJSON(f);
    if (!sent.ok() && printFailures) PrintLine(sent.error().Message());
  }
}

void PartyManager::Join(const std::shared_ptr<UserEnv>& ue) {
  const boost::uuids::uuid u = ue->User().User;
  std::lock_guard lock(mux);
  const boost::uuids::uuid p = ue->OpenProjectUUID();
  if (auto known = projectsByUser.find(u); known != projectsByUser.end()) {
    PrintLine("Key is present");
    // The user's entry in a party of another project (the same connection opening another
    // project, or an older connection of the user) would keep counting there and receiving its
    // frames for ever: it leaves that party, without a close of the database just opened.
    if (known->second != p) {
      if (auto old = partiesByProject.find(known->second); old != partiesByProject.end()) {
        PartyProject& earlier = *old->second;
        if (earlier.userConns.erase(u) != 0) {
          if (earlier.userConns.empty()) {
            partiesByProject.erase(old);
          } else {
            sendResponse(earlier, SizeFrame(earlier.userConns.size()), false);
          }
        }
      }
    }
  }
  projectsByUser[u] = p;
  auto& slot = partiesByProject[p];
  if (!slot) {
    slot = std::make_unique<PartyProject>();
    slot->projectID = p;
  }
  PartyProject& party = *slot;
  // The party is always the one of the environment's own project, so the join cannot meet
  // another party's project.
  party.userConns[u] = ue;
  {
    std::unique_lock envLock(ue->mu_);
    if (!party.idmanager) {
      PrintLine("j " + (ue->ids_ ? ue->ids_->ToString() : std::string("<nil>")));
      if (const auto& db = ue->dbw_.DB()) {
        party.idmanager = models::NewIDManager(*db);
      } else {
        party.idmanager = std::make_shared<models::IDManager>();
      }
    }
    PrintLine("p " + party.idmanager->ToString());
    ue->ids_ = party.idmanager;
  }
  sendResponse(party, SizeFrame(party.userConns.size()), false);
  PrintLine("Joined: " + boost::uuids::to_string(p) + " " + boost::uuids::to_string(u));
}

void PartyManager::disconnect(const boost::uuids::uuid& u, const utils::WSMessage* c, const UserEnv* from) {
  auto known = projectsByUser.find(u);
  if (known == projectsByUser.end()) return;
  auto found = partiesByProject.find(known->second);
  if (from != nullptr) {
    // A connection that is not (or no longer) the member leaves nothing: the user's newer
    // connection keeps its membership, database and socket.
    if (found == partiesByProject.end()) return;
    auto entry = found->second->userConns.find(u);
    if (entry == found->second->userConns.end() || entry->second.get() != from) return;
  }
  projectsByUser.erase(known);
  if (found == partiesByProject.end()) return;
  PartyProject& party = *found->second;
  // The leaver is still in the table: it is counted out and receives the count too.
  sendResponse(party, SizeFrame(party.userConns.size() - (party.userConns.count(u) != 0 ? 1 : 0)), false);
  if (auto entry = party.userConns.find(u); entry != party.userConns.end()) {
    std::shared_ptr<UserEnv> member = std::move(entry->second);
    party.userConns.erase(entry);
    member->closeForParty();
    if (c != nullptr) (void)member->User().WriteJSON(*c);
  }
  if (party.userConns.empty()) partiesByProject.erase(found);
}

void PartyManager::Disconnect(const boost::uuids::uuid& u, const utils::WSMessage* c, const UserEnv* from) {
  std::lock_guard lock(mux);
  disconnect(u, c, from);
}

void PartyManager::DisconnectAll(const boost::uuids::uuid& p) {
  std::lock_guard lock(mux);
  auto found = partiesByProject.find(p);
  if (found == partiesByProject.end()) return;
  std::vector<std::pair<boost::uuids::uuid, const UserEnv*>> members;
  for (const auto& [user, member] : found->second->userConns) {
    if (member->User().AccessRight() != kRightOwner) members.emplace_back(user, member.get());
  }
  // Each removal may drop the party (with its last member): look it up again every time, and
  // remove exactly the connections seen at the start.
  for (const auto& [user, member] : members) {
    utils::WSMessage revoked = RevocationFrame();
    disconnect(user, &revoked, member);
  }
}

void PartyManager::ChangePrivilege(const boost::uuids::uuid& u, const boost::uuids::uuid& p, const std::string& r) {
  std::lock_guard lock(mux);
  auto found = partiesByProject.find(p);
  if (found == partiesByProject.end()) {
    PrintLine(boost::uuids::to_string(p) + "  not present");
    return;
  }
  auto entry = found->second->userConns.find(u);
  if (entry == found->second->userConns.end()) {
    PrintLine(boost::uuids::to_string(u) + "  not present");
    return;
  }
  entry->second->User().SetAccessRight(r);
  (void)entry->second->User().WriteJSON(NewRightFrame(r));
}

bool PartyManager::SendResponse(const boost::uuids::uuid& u, const utils::WSMessage& f, const UserEnv* from) {
  std::lock_guard lock(mux);
  auto known = projectsByUser.find(u);
  if (known == projectsByUser.end()) {
    PrintLine("Not currently in a party");
    return false;
  }
  auto found = partiesByProject.find(known->second);
  if (found == partiesByProject.end()) {
    PrintLine("Couldn't find project party. No response sent.");
    return false;
  }
  if (from != nullptr) {
    auto entry = found->second->userConns.find(u);
    if (entry == found->second->userConns.end() || entry->second.get() != from) {
      PrintLine("Not currently in a party");
      return false;
    }
  }
  sendResponse(*found->second, f, true);
  return true;
}

std::size_t PartyManager::PartySize(const boost::uuids::uuid& p) const {
  std::lock_guard lock(mux);
  auto found = partiesByProject.find(p);
  return found == partiesByProject.end() ? 0 : found->second->userConns.size();
}

std::size_t PartyManager::PartyCount() const {
  std::lock_guard lock(mux);
  return partiesByProject.size();
}

}  // namespace data_server::env
