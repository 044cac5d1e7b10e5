/*
 * Keeps two records of each session: a row in "sessions" on the session database, and, for
 * sessions of this process only, a Signal in sessionChannels under mu_. AddNewSessionForUser
 * writes the row and then registers the signal. RemoveSession closes and drops the signal, then
 * deletes the row. RemoveUserSessions reads the user's session ids from the database, offers true
 * to each one this process holds, then deletes the rows. NewSessionManager migrates the table
 * before handing out the manager, so every later insert finds its columns.
 */
#include "session/session_manager.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "data_server/print.hpp"
#include "json/time.hpp"
#include "models/config.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace session {

using data_server::PrintLine;

namespace {

// boost's canonical form, lowercase hex with hyphens; it is used for the log lines and as the
// bound value of every uuid parameter.
std::string Text(boost::uuids::uuid u) { return boost::uuids::to_string(u); }

}  // namespace

SessionManager::SessionManager(std::shared_ptr<storage::Connection> db) : sessionDb(std::move(db)) {}

// An empty column list means the table is missing, so it is created whole; otherwise only absent
// columns are added, one ALTER each.
utils::Result<void> SessionManager::Migrate(storage::Executor& db) {
  // Asking first keeps the server's notices about existing tables and columns out of the output.
  auto rows = db.Query(
      "SELECT column_name::text AS name FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name = 'sessions'");
  if (!rows) return rows.error();
  if (rows->Empty()) {
    // IF NOT EXISTS still holds when the table appears between the query above and this statement.
    return db.Exec(R"(CREATE TABLE IF NOT EXISTS "sessions" ("id" uuid, "user_uuid" uuid, )"
                   R"("timestamp" timestamptz, PRIMARY KEY ("id")))");
  }
  // Linear scan over the queried names; a row whose name is null never matches.
  auto has = [&](std::string_view column) {
    for (std::size_t i = 0; i < rows->Size(); ++i) {
      const storage::Value* v = rows->Get(i, "name");
      if (v && v->AsText() == std::string(column)) return true;
    }
    return false;
  };
  struct Column {
    const char* name;
    const char* type;
  };
  // For example, a table with only "id" and "user_uuid" gets a single ALTER adding "timestamp"
  // timestamptz; the first failing ALTER ends the loop with its error.
  for (Column c : {Column{"id", "uuid"}, Column{"user_uuid", "uuid"}, Column{"timestamp", "timestamptz"}}) {
    if (has(c.name)) continue;
    if (auto err = db.Exec(std::string("ALTER TABLE \"sessions\" ADD COLUMN \"") + c.name + "\" " + c.type); !err.ok()) {
      return err;
    }
  }
  return {};
}

std::pair<boost::uuids::uuid, std::shared_ptr<Signal>> SessionManager::AddNewSessionForUser(boost::uuids::uuid u) {
  PrintLine("AddNewSessionForUser " + Text(u));
  // One generator per thread, so concurrent calls never share generator state.
  static thread_local boost::uuids::random_generator generate;
  boost::uuids::uuid id = generate();
  if (auto err = sessionDb->Exec(
          R"(INSERT INTO "sessions" ("id", "user_uuid", "timestamp") VALUES (?, ?, ?) ON CONFLICT ("id") DO NOTHING)",
          {Text(id), Text(u), json::Time::Now()});
      !err.ok()) {
    utils::Log("Error adding session: " + err.error().Message());
  }
  auto signal = std::make_shared<Signal>();
  {
    std::lock_guard lock(mu_);
    // An existing entry under the same id is replaced without being closed.
    sessionChannels[id] = signal;
  }
  return {id, signal};
}

// Used once per row by RemoveUserSessions; an id with no entry here, such as a session of another
// process, is ignored. Offer may run the session's watcher on this thread while mu_ is held.
void SessionManager::closeSessionChannel(boost::uuids::uuid s) {
  std::lock_guard lock(mu_);
  auto it = sessionChannels.find(s);
  if (it == sessionChannels.end()) return;
  // The value stays pending until the watcher waits, however late that is; the signal stays in
  // the table for the session's own RemoveSession.
  if (!it->second->Offer(true)) {
    it->second->Close();
    sessionChannels.erase(it);
  }
}

// The watcher gets false unless a true is still pending, which it receives first. The row is
// deleted even when no signal is registered, and a failed delete goes unreported.
void SessionManager::RemoveSession(boost::uuids::uuid s) {
  PrintLine("RemoveSession " + Text(s));
  {
    std::lock_guard lock(mu_);
    if (auto it = sessionChannels.find(s); it != sessionChannels.end()) {
      it->second->Close();
      sessionChannels.erase(it);
    }
  }
  (void)sessionDb->Exec(R"(DELETE FROM "sessions" WHERE "id" = ?)", {Text(s)});
}

void SessionManager::RemoveUserSessions(boost::uuids::uuid u) {
  PrintLine("cleaning sessions");
  PrintLine("RemoveUserSessions " + Text(u));
  // The cast makes the id come back as text, which ParseUUID reads below.
  auto rows = sessionDb->Query(R"(SELECT "id"::text AS "id" FROM "sessions" WHERE "user_uuid" = ?)", {Text(u)});
  // When the query fails no signal is offered, yet the rows are still deleted below.
  if (rows) {
    for (std::size_t i = 0; i < rows->Size(); ++i) {
      const storage::Value* v = rows->Get(i, "id");
      std::optional<std::string> text = v ? v->AsText() : std::nullopt;
      boost::uuids::uuid s{};
      // Ids that are null or do not parse are skipped.
      if (text && utils::ParseUUID(*text, s)) closeSessionChannel(s);
    }
  }
  (void)sessionDb->Exec(R"(DELETE FROM "sessions" WHERE "user_uuid" = ?)", {Text(u)});
}

bool SessionManager::HasSignal(boost::uuids::uuid s) {
  std::lock_guard lock(mu_);
  return sessionChannels.count(s) != 0;
}

std::shared_ptr<SessionManager> NewSessionManager() {
  // Local mode has no session database, so callers get null.
  if (utils::IsLocal()) return nullptr;
  models::PostgresSettings s;
  s.user = utils::GetEnvVar("session_db_user", true);
  s.password = utils::GetEnvVar("session_db_pass", true);
  s.host = utils::GetEnvVar("session_db_host", true);
  s.port = utils::GetEnvVar("session_db_port", true);
  std::string name = utils::GetEnvVar("session_db_name", true);
  s.sslmode = utils::GetEnvVar("session_db_sslmode", true);
  // The pool grows to at most 8 handles; the password stays unmasked because this text is what
  // connects.
  auto db = storage::OpenPostgres(models::BuildConnectionString(s, name, /*maskPassword=*/false), 8);
  if (!db) utils::LogFatal("Unable to open session DB:" + db.error().Message());
  (void)SessionManager::Migrate(**db);
  return std::make_shared<SessionManager>(*db);
}

}  // namespace session
