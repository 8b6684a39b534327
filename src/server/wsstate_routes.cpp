// Routes of the per-workspace UI session document and event log. Both
// documents arrive as page-hide beacons too, so bodies are read whatever
// their content type.
#include <string>

#include "base/files.h"
#include "server/respond.h"
#include "server/server.h"
#include "server/wsstate.h"

namespace quelt::server {

namespace json = boost::json;

// Serves two workspace documents over HTTP: a session document that is read and replaced whole,
// and an event log that is appended to, listed and cleared. Each handler asks for its storage path
// per request, and the writing ones answer ok without storing anything when that path is empty.
// Reads and writes of the session run its one-time migration first, so they work on the migrated
// file.
void Server::registerStateRoutes() {
  router_.Handle("GET /api/session", [this](ResponseWriter& w, Request& r) { handleGetSession(w, r); });
  router_.Handle("POST /api/session", [this](ResponseWriter& w, Request& r) { handlePutSession(w, r); });
  router_.Handle("GET /api/eventlog", [this](ResponseWriter& w, Request& r) { handleEventLogGet(w, r); });
  router_.Handle("POST /api/eventlog/append",
                 [this](ResponseWriter& w, Request& r) { handleEventLogAppend(w, r); });
  router_.Handle("DELETE /api/eventlog", [this](ResponseWriter& w, Request& r) { handleEventLogClear(w, r); });
}

// The once flag makes concurrent first requests wait until the migration has returned, so none of
// them goes on to the file halfway through it.
void Server::migrateLocalSession() {
  std::call_once(migrateOnce_, [this] { migrateLocalSessionFile(localDir(), sessionPath()); });
}

void Server::migrateLegacyEventLog() {
  std::call_once(logMigrateOnce_, [this] { migrateLegacyEventLogFile(eventLogPath()); });
}

// Sends the stored text as it is, without parsing it; with no document the client gets an empty
// object and still status 200.
void Server::handleGetSession(ResponseWriter& w, Request& r) {
  migrateLocalSession();
  auto doc = readSessionDoc(sessionPath());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(doc ? *doc : std::string("{}"));
}

void Server::handlePutSession(ResponseWriter& w, Request& r) {
  migrateLocalSession();
  std::string path = sessionPath();
  if (path.empty()) {
    writeJSON(w, 200, json::object{{"ok", true}});
    return;
  }
  std::string body;
  // Reads up to one byte past the maximum, so the size check can tell a body of exactly 16 MiB
  // (16777216 bytes, accepted) from a longer one (16777217 bytes read, refused).
  if (auto st = r.ReadBody(kSessionDocMax + 1, body); !st) {
    writeError(w, 400, st.error());
    return;
  }
  if (body.size() > kSessionDocMax) {
    // A cut document would replace a good one with a broken one: keep the
    // stored document and refuse this one whole.
    writeError(w, 413, "session document is larger than 16 MiB; the stored one was kept");
    return;
  }
  // Declared outside the block so that the path's lock is released before the response is written:
  // a slow client must not hold it.
  base::Status st;
  {
    std::lock_guard lk(base::PathLock(path));
    st = writeSessionDoc(path, body);
  }
  if (!st) {
    writeError(w, 500, st.error());
    return;
  }
  writeJSON(w, 200, json::object{{"ok", true}});
}

void Server::handleEventLogGet(ResponseWriter& w, Request& r) {
  migrateLegacyEventLog();
  w.Header().Set("Content-Type", "application/json");
  std::string path = eventLogPath();
  if (path.empty()) {
    w.WriteHeader(200);
    (void)w.Write("[]");
    return;
  }
  bool present = false;
  // The flag tells a missing limit from an empty one ("?limit="), which the text alone cannot.
  std::string limitText = r.Query("limit", &present);
  auto lines = readEventLog(path, eventLogLimit(limitText, present));
  std::string out = "[";
  // Entries are joined unparsed, so each must itself be valid JSON: {"a":1} and {"a":2} become
  // [{"a":1},{"a":2}], and no entries give [].
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ',';
    out += lines[i];
  }
  out += ']';
  w.WriteHeader(200);
  (void)w.Write(out);
}

void Server::handleEventLogAppend(ResponseWriter& w, Request& r) {
  migrateLegacyEventLog();
  std::string path = eventLogPath();
  if (path.empty()) {
    writeJSON(w, 200, json::object{{"ok", true}});
    return;
  }
  std::string body;
  if (auto st = r.ReadBody(kEventAppendMax, body); !st) {
    writeError(w, 400, st.error());
    return;
  }
  if (auto st = appendEventLog(path, body); !st) {
    writeError(w, 500, st.error());
    return;
  }
  writeJSON(w, 200, json::object{{"ok", true}});
}

void Server::handleEventLogClear(ResponseWriter& w, Request& r) {
  std::string path = eventLogPath();
  if (!path.empty()) clearEventLog(path);
  writeJSON(w, 200, json::object{{"ok", true}});
}

}  // namespace quelt::server
