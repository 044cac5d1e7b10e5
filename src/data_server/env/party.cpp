#include "data_server/env/party.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <shared_mutex>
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

namespace {

void PrintAll(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) PrintLine(line);
}

}  // namespace

void PartyManager::sendResponse(PartyProject& party, const utils::WSMessage& f, std::vector<std::string>* failures) {
  // Each write only queues the frame on the member's connection: no member's socket is waited
  // for here, so one that stops reading holds up nobody (its connection drops it).
  for (auto& [user, member] : party.userConns) {
    auto sent = member->User().WriteJSON(f);
    if (!sent.ok() && failures != nullptr) failures->push_back(sent.error().Message());
  }
}

PartyManager::Party PartyManager::find(const boost::uuids::uuid& p) const {
  std::lock_guard lock(mux);
  auto found = partiesByProject.find(p);
  return found == partiesByProject.end() ? nullptr : found->second;
}

std::pair<PartyManager::Party, std::unique_lock<std::mutex>> PartyManager::lockParty(const boost::uuids::uuid& p) const {
  // A party found gone was taken out of the table under its own lock: the next look finds its
  // successor or nothing.
  for (;;) {
    Party party = find(p);
    if (!party) return {};
    std::unique_lock lock(party->mu);
    if (!party->gone) return {std::move(party), std::move(lock)};
  }
}

void PartyManager::dropLocked(PartyProject& party) {
  party.gone = true;
  std::lock_guard lock(mux);
  auto found = partiesByProject.find(party.projectID);
  if (found != partiesByProject.end() && found->second.get() == &party) partiesByProject.erase(found);
}

bool PartyManager::Join(const std::shared_ptr<UserEnv>& ue) {
  const boost::uuids::uuid u = ue->User().User;
  const boost::uuids::uuid p = ue->OpenProjectUUID();
  std::vector<std::string> lines;
  // The counters of a new party are read from the joiner's database before any lock is taken:
  // a slow or locked database holds up this join alone.
  std::shared_ptr<models::IDManager> seeded;
  auto seed = [&] {
    seeded = std::make_shared<models::IDManager>();
    std::shared_lock envLock(ue->mu_);
    if (const auto& db = ue->dbw_.DB()) seeded->reset(*db);
  };
  if (!find(p)) seed();

  std::optional<boost::uuids::uuid> earlier;
  for (;;) {
    Party party;
    {
      std::lock_guard lock(mux);
      Party& slot = partiesByProject[p];
      if (!slot) {
        slot = std::make_shared<PartyProject>();
        slot->projectID = p;
      }
      party = slot;
    }
    std::unique_lock partyLock(party->mu);
    if (party->gone) continue;
    // Looked at under the party's lock: a connection retired before this point never takes the
    // seat of its user's newer one; one retired after it leaves its own seat when it closes.
    if (ue->Retired()) {
      if (party->userConns.empty()) dropLocked(*party);
      return false;
    }
    if (!party->idmanager && !seeded) {
      // Made by another joiner that has not taken its lock yet.
      partyLock.unlock();
      seed();
      continue;
    }
    {
      std::lock_guard lock(mux);
      if (auto known = projectsByUser.find(u); known != projectsByUser.end()) {
        lines.emplace_back("Key is present");
        if (known->second != p) earlier = known->second;
      }
      projectsByUser[u] = p;
    }
    // The party is always the one of the environment's own project, so the join cannot meet
    // another party's project.
    party->userConns[u] = ue;
    {
      std::unique_lock envLock(ue->mu_);
      if (!party->idmanager) {
        lines.push_back("j " + (ue->ids_ ? ue->ids_->ToString() : std::string("<nil>")));
        party->idmanager = seeded;
        lines.push_back(seeded->ToString());
      } else if (seeded) {
        // Read after the party's own: what it holds can only be as high or higher.
        for (std::size_t k = 0; k < models::kIDKindCount; ++k) {
          auto kind = static_cast<models::IDKind>(k);
          party->idmanager->Raise(kind, seeded->Get(kind, false));
        }
      }
      lines.push_back("p " + party->idmanager->ToString());
      ue->ids_ = party->idmanager;
    }
    sendResponse(*party, SizeFrame(party->userConns.size()), nullptr);
    break;
  }
  // The user's entry in a party of another project (an older connection of the user) would keep
  // counting there and receiving its frames for ever: it leaves that party, without a close of
  // the database just opened.
  if (earlier) leaveEarlier(u, *earlier);
  lines.push_back("Joined: " + boost::uuids::to_string(p) + " " + boost::uuids::to_string(u));
  PrintAll(lines);
  return true;
}

void PartyManager::leaveEarlier(const boost::uuids::uuid& u, const boost::uuids::uuid& earlier) {
  auto [party, partyLock] = lockParty(earlier);
  if (!party) return;
  {
    // Back in that party meanwhile: the entry is the user's current one.
    std::lock_guard lock(mux);
    if (auto known = projectsByUser.find(u); known != projectsByUser.end() && known->second == earlier) return;
  }
  if (party->userConns.erase(u) == 0) return;
  if (party->userConns.empty()) {
    dropLocked(*party);
  } else {
    sendResponse(*party, SizeFrame(party->userConns.size()), nullptr);
  }
}

PartyManager::Removal PartyManager::removeLocked(PartyProject& party, const boost::uuids::uuid& u,
                                                 const UserEnv* from, std::vector<Leaver>& leavers) {
  auto entry = party.userConns.find(u);
  {
    std::lock_guard lock(mux);
    auto known = projectsByUser.find(u);
    if (known == projectsByUser.end()) return Removal::kNotMember;
    if (known->second != party.projectID) return Removal::kMoved;
    // A connection that is not (or no longer) the member leaves nothing: the user's newer
    // connection keeps its membership, database and socket.
    if (from != nullptr && (entry == party.userConns.end() || entry->second.get() != from)) {
      return Removal::kNotMember;
    }
    projectsByUser.erase(known);
  }
  // The leaver is still in the table: it is counted out and receives the count too.
  sendResponse(party, SizeFrame(party.userConns.size() - (entry != party.userConns.end() ? 1 : 0)), nullptr);
  if (entry != party.userConns.end()) {
    Leaver leaver;
    leaver.env = std::move(entry->second);
    leaver.opened = leaver.env->opened_.load();
    party.userConns.erase(entry);
    leavers.push_back(std::move(leaver));
  }
  if (party.userConns.empty()) dropLocked(party);
  return Removal::kRemoved;
}

void PartyManager::finish(std::vector<Leaver>& leavers) {
  // Outside every lock: a close waits for the leaver's running requests, which may wait on its
  // database.
  for (Leaver& leaver : leavers) {
    leaver.env->closeForParty(leaver.opened);
    if (leaver.frame) (void)leaver.env->User().WriteJSON(*leaver.frame);
  }
}

void PartyManager::disconnect(const boost::uuids::uuid& u, const utils::WSMessage* c, const UserEnv* from) {
  std::vector<Leaver> leavers;
  for (;;) {
    boost::uuids::uuid p;
    {
      std::lock_guard lock(mux);
      auto known = projectsByUser.find(u);
      if (known == projectsByUser.end()) return;
      p = known->second;
    }
    auto [party, partyLock] = lockParty(p);
    if (!party) return;
    if (removeLocked(*party, u, from, leavers) != Removal::kMoved) break;
  }
  if (c != nullptr && !leavers.empty()) leavers.back().frame = *c;
  finish(leavers);
}

void PartyManager::Disconnect(const boost::uuids::uuid& u, const utils::WSMessage* c, const UserEnv* from) {
  disconnect(u, c, from);
}

void PartyManager::DisconnectAll(const boost::uuids::uuid& p) {
  std::vector<Leaver> leavers;
  {
    auto [party, partyLock] = lockParty(p);
    if (!party) return;
    std::vector<std::pair<boost::uuids::uuid, const UserEnv*>> members;
    for (const auto& [user, member] : party->userConns) {
      if (member->User().AccessRight() != kRightOwner) members.emplace_back(user, member.get());
    }
    // Exactly the connections seen at the start; the party goes with its last member.
    for (const auto& [user, member] : members) {
      if (party->gone) break;
      std::size_t before = leavers.size();
      (void)removeLocked(*party, user, member, leavers);
      if (leavers.size() > before) leavers.back().frame = RevocationFrame();
    }
  }
  finish(leavers);
}

void PartyManager::ChangePrivilege(const boost::uuids::uuid& u, const boost::uuids::uuid& p, const std::string& r) {
  bool noParty = false;
  {
    auto [party, partyLock] = lockParty(p);
    noParty = !party;
    if (party) {
      auto entry = party->userConns.find(u);
      if (entry != party->userConns.end()) {
        entry->second->User().SetAccessRight(r);
        (void)entry->second->User().WriteJSON(NewRightFrame(r));
        return;
      }
    }
  }
  PrintLine(boost::uuids::to_string(noParty ? p : u) + "  not present");
}

bool PartyManager::SendResponse(const boost::uuids::uuid& u, const utils::WSMessage& f, const UserEnv* from) {
  std::vector<std::string> failures;
  const char* refusal = nullptr;
  for (;;) {
    boost::uuids::uuid p;
    {
      std::lock_guard lock(mux);
      auto known = projectsByUser.find(u);
      if (known == projectsByUser.end()) {
        refusal = "Not currently in a party";
        break;
      }
      p = known->second;
    }
    auto [party, partyLock] = lockParty(p);
    if (!party) {
      refusal = "Couldn't find project party. No response sent.";
      break;
    }
    {
      std::lock_guard lock(mux);
      auto known = projectsByUser.find(u);
      if (known == projectsByUser.end()) {
        refusal = "Not currently in a party";
        break;
      }
      if (known->second != p) continue;  // joined another party meanwhile
    }
    if (from != nullptr) {
      auto entry = party->userConns.find(u);
      if (entry == party->userConns.end() || entry->second.get() != from) {
        refusal = "Not currently in a party";
        break;
      }
    }
    sendResponse(*party, f, &failures);
    break;
  }
  if (refusal != nullptr) {
    PrintLine(refusal);
    return false;
  }
  PrintAll(failures);
  return true;
}

std::size_t PartyManager::PartySize(const boost::uuids::uuid& p) const {
  auto [party, partyLock] = lockParty(p);
  return party ? party->userConns.size() : 0;
}

std::size_t PartyManager::PartyCount() const {
  std::lock_guard lock(mux);
  return partiesByProject.size();
}

}  // namespace data_server::env
