#pragma once
// Cloud sessions: one row in the table "sessions" of the session database per live WebSocket
// connection, and one wake-up signal per session of this process, on which that connection's
// watcher waits to learn that a newer connection of the same user replaced it.
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "session/signal.hpp"
#include "storage/connection.hpp"

namespace session {

class SessionManager {
 public:
  explicit SessionManager(std::shared_ptr<storage::Connection> db);

  // Records a new session of user u: its row (a failed insert is logged; the session then runs
  // without one) and its signal.
  std::pair<boost::uuids::uuid, std::shared_ptr<Signal>> AddNewSessionForUser(boost::uuids::uuid u);
  // The session's own end: its watcher is released (receives false) and its row deleted.
  void RemoveSession(boost::uuids::uuid s);
  // Tells every session of user u that it is replaced and deletes their rows.
  void RemoveUserSessions(boost::uuids::uuid u);

  // Creates or extends the table "sessions".
  static utils::Result<void> Migrate(storage::Executor& db);

  // For tests: whether a signal for s is in the table.
  bool HasSignal(boost::uuids::uuid s);

 private:
  void closeSessionChannel(boost::uuids::uuid s);

  std::shared_ptr<storage::Connection> sessionDb;
  std::mutex mu_;  // guards sessionChannels, including every offer and close of a signal
  std::unordered_map<boost::uuids::uuid, std::shared_ptr<Signal>> sessionChannels;
};

// Local mode: null, nothing read. Cloud mode: reads session_db_user, session_db_pass,
// session_db_host, session_db_port, session_db_name and session_db_sslmode (each required),
// opens the session database (failure: the fatal log entry "Unable to open session DB:<error>")
// and migrates its table.
std::shared_ptr<SessionManager> NewSessionManager();

}  // namespace session
