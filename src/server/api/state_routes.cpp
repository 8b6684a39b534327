// Routes of the per-workspace UI state document and event log. Both
// documents arrive as page-hide beacons too, so bodies are read whatever
// their content type.
#include "server/api/state_routes.h"

#include <string>

#include "base/files.h"
#include "server/http/respond.h"
#include "server/state/workspace_files.h"

namespace quelt::server {

namespace json = boost::json;

void StateRoutes::Register(Router& router) {
  router.Handle("GET /api/session", [this](ResponseWriter& w, Request& r) { HandleGetUIState(w, r); });
  router.Handle("POST /api/session", [this](ResponseWriter& w, Request& r) { HandlePutUIState(w, r); });
  router.Handle("GET /api/eventlog", [this](ResponseWriter& w, Request& r) { HandleEventLogGet(w, r); });
  router.Handle("POST /api/eventlog/append",
                [this](ResponseWriter& w, Request& r) { HandleEventLogAppend(w, r); });
  router.Handle("DELETE /api/eventlog", [this](ResponseWriter& w, Request& r) { HandleEventLogClear(w, r); });
}

void StateRoutes::MigrateLocalUIStateOnce() {
  // Requests that arrive together wait here until the first one has finished the move, so none
  // reads the document halfway through. A normal return uses up the flag whatever the move
  // achieved; only an exception would let a later request try again.
  std::call_once(migrateOnce_, [this] { MigrateLocalUIState(ws_.LocalDir(), ws_.UIStatePath()); });
}

void StateRoutes::MigrateLegacyEventLog() {
  // This has a flag of its own, so the log and the UI state document are moved independently, each
  // when its own routes are first used.
  std::call_once(logMigrateOnce_, [this] { MigrateLegacyEventLogFile(ws_.EventLogPath()); });
}

void StateRoutes::HandleGetUIState(ResponseWriter& w, Request& r) {
  // The move has to come before the read, or the first request would miss a document still in its
  // older place.
  MigrateLocalUIStateOnce();
  auto doc = ReadUIState(ws_.UIStatePath());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(doc ? *doc : std::string("{}"));
}

void StateRoutes::HandlePutUIState(ResponseWriter& w, Request& r) {
  MigrateLocalUIStateOnce();
  std::string path = ws_.UIStatePath();
  // With no path there is nowhere to store the document; the answer is still ok, and the body is
  // not read.
  if (path.empty()) {
    WriteJSON(w, 200, json::object{{"ok", true}});
    return;
  }
  std::string body;
  // One byte over the limit is asked for so that the size check can tell the cases apart: a body
  // of exactly kUIStateMax bytes passes, and one byte more gives 413.
  if (auto st = r.ReadBody(kUIStateMax + 1, body); !st) {
    WriteError(w, 400, st.error());
    return;
  }
  if (body.size() > kUIStateMax) {
    // A cut document would replace a good one with a broken one: keep the
    // stored document and refuse this one whole.
    WriteError(w, 413, "session document is larger than 16 MiB; the stored one was kept");
    return;
  }
  base::Status st;
  {
    // The lock covers the write alone and is released at the end of the block, before the answer
    // is sent, so a slow client doesn't hold up other writers.
    std::lock_guard lk(base::PathLock(path));
    st = WriteUIState(path, body);
  }
  if (!st) {
    WriteError(w, 500, st.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void StateRoutes::HandleEventLogGet(ResponseWriter& w, Request& r) {
  MigrateLegacyEventLog();
  w.Header().Set("Content-Type", "application/json");
  std::string path = ws_.EventLogPath();
  if (path.empty()) {
    w.WriteHeader(200);
    (void)w.Write("[]");
    return;
  }
  bool present = false;
  // The flag separates a missing limit from an empty one; EventLogLimit gets both the text and the
  // flag to decide by.
  std::string limitText = r.Query("limit", &present);
  auto lines = ReadEventLog(path, EventLogLimit(limitText, present));
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ',';
    // Lines are joined as they stand, without parsing, so each must already be a JSON value. Lines
    // {"a":1} and {"b":2} give [{"a":1},{"b":2}], and no lines give [].
    out += lines[i];
  }
  out += ']';
  w.WriteHeader(200);
  (void)w.Write(out);
}

void StateRoutes::HandleEventLogAppend(ResponseWriter& w, Request& r) {
  MigrateLegacyEventLog();
  std::string path = ws_.EventLogPath();
  if (path.empty()) {
    WriteJSON(w, 200, json::object{{"ok", true}});
    return;
  }
  std::string body;
  if (auto st = r.ReadBody(kEventAppendMax, body); !st) {
    WriteError(w, 400, st.error());
    return;
  }
  if (auto st = AppendEventLog(path, body); !st) {
    WriteError(w, 500, st.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void StateRoutes::HandleEventLogClear(ResponseWriter& w, Request& r) {
  std::string path = ws_.EventLogPath();
  // Clearing reports no outcome, so the answer is ok with or without a log path.
  if (!path.empty()) ClearEventLog(path);
  WriteJSON(w, 200, json::object{{"ok", true}});
}

}  // namespace quelt::server
