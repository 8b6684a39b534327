// The thin routes over the application settings, the query history and the
// MCP panel (its status and the MCP-over-HTTP switch).
#include <unistd.h>

#include <climits>

#include "server/respond.h"
#include "server/server.h"

namespace quelt::server {

namespace json = boost::json;

void Server::registerSettingsRoutes() {
  router_.Handle("GET /api/settings", [this](ResponseWriter& w, Request& r) { handleGetSettings(w, r); });
  router_.Handle("POST /api/settings", [this](ResponseWriter& w, Request& r) { handleSetSetting(w, r); });
}

void Server::registerHistoryRoutes() {
  router_.Handle("GET /api/mcp/status", [this](ResponseWriter& w, Request& r) { handleMCPStatus(w, r); });
  router_.Handle("POST /api/mcp/http", [this](ResponseWriter& w, Request& r) { handleMCPHTTPToggle(w, r); });
  router_.Handle("GET /api/history", [this](ResponseWriter& w, Request& r) { handleHistory(w, r); });
  router_.Handle("DELETE /api/history", [this](ResponseWriter& w, Request& r) { handleClearHistory(w, r); });
}

namespace {

// Builds the reply shared by the GET and POST settings handlers. The four keys are set on each
// path, so a client can read them without testing for absence. A failed load still yields a normal
// object, with empty scopes plus an "error" text.
json::object SettingsPayload(const std::shared_ptr<config::AppSettings>& s) {
  json::object o;
  if (!s) {
    o["global"] = json::object{};
    o["local"] = json::object{};
    o["globalPath"] = "";
    o["localPath"] = "";
    return o;
  }
  auto scopes = s->Load();
  if (scopes) {
    o["global"] = std::move(scopes->global);
    o["local"] = std::move(scopes->local);
  } else {
    o["global"] = json::object{};
    o["local"] = json::object{};
  }
  // The paths are added whether or not the load succeeded, so a client shown an error also learns
  // which files are concerned.
  o["globalPath"] = s->GlobalPath();
  o["localPath"] = s->LocalPath();
  if (!scopes) o["error"] = scopes.error().Message();
  return o;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink does not terminate the buffer, so the string is built from the returned length. When
  // the link cannot be read, the bare program name stands in for the path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "quelt";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void Server::handleGetSettings(ResponseWriter& w, Request& r) {
  writeJSON(w, 200, SettingsPayload(opts_.AppSettings));
}

// Checks scope and key before looking at the settings object, so a malformed request gets 400 even
// where settings are unavailable. Success answers with freshly loaded settings rather than an echo
// of the request.
void Server::handleSetSetting(ResponseWriter& w, Request& r) {
  std::string scope, key;
  json::value value;  // absent or null removes the key
  if (!decodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("scope", scope); !st) return st;
        if (auto st = f.Str("key", key); !st) return st;
        if (const json::value* v = f.Raw("value")) value = *v;
        return {};
      }))
    return;
  if (scope != "global" && scope != "local") {
    writeError(w, 400, "scope must be global or local");
    return;
  }
  if (key.empty()) {
    writeError(w, 400, "key is required");
    return;
  }
  if (!opts_.AppSettings) {
    writeError(w, 500, "the application settings are unavailable");
    return;
  }
  if (auto st = opts_.AppSettings->Set(scope, key, value); !st) {
    // Writing to "local" with no local path is a request that cannot apply here, hence 400; any
    // other failed write counts as the server's own and gets 500.
    bool noLocal = scope == "local" && opts_.AppSettings->LocalPath().empty();
    writeError(w, noLocal ? 400 : 500, st.error());
    return;
  }
  writeJSON(w, 200, SettingsPayload(opts_.AppSettings));
}

void Server::handleHistory(ResponseWriter& w, Request& r) {
  auto list = opts_.Store->History(r.Query("connectionId"));
  if (!list) {
    writeError(w, 500, list.error());
    return;
  }
  json::array out;
  for (const auto& e : *list) out.push_back(config::HistoryEntryToJSON(e));
  writeJSON(w, 200, out);
}

void Server::handleClearHistory(ResponseWriter& w, Request& r) {
  if (auto st = opts_.Store->ClearHistory(); !st) {
    writeError(w, 500, st.error());
    return;
  }
  writeJSON(w, 200, json::object{{"ok", true}});
}

// Both store reads finish before a reply is started, so a failure in either can still be answered
// with a plain 500.
void Server::handleMCPStatus(ResponseWriter& w, Request& r) {
  auto sessions = opts_.Store->ActiveMCPSessions();
  if (!sessions) {
    writeError(w, 500, sessions.error());
    return;
  }
  auto history = opts_.Store->History("");
  if (!history) {
    writeError(w, 500, history.error());
    return;
  }
  json::array list, recent;
  for (const auto& s : *sessions) list.push_back(config::MCPSessionToJSON(s));
  // Keeps the first eight MCP entries in the order the store returns them. The size test comes
  // before the source test, so the scan stops once eight are found: with ten MCP entries among
  // fifty, the last two are left out.
  for (const auto& e : *history) {
    if (recent.size() >= 8) break;
    if (e.Source == "mcp") recent.push_back(config::HistoryEntryToJSON(e));
  }
  json::object o;
  o["sessions"] = std::move(list);
  o["command"] = ExecutablePath();
  o["recent"] = std::move(recent);
  o["httpEnabled"] = mcpHTTP_.load();
  // Built from the request's host, not the bound address, so the URL matches the name the client
  // used. It is sent even while the switch is off.
  o["httpUrl"] = "http://" + r.host + "/mcp";
  writeJSON(w, 200, o);
}

// Saves the switch first and changes the running server afterwards, so a failed save leaves the
// live state as it was.
void Server::handleMCPHTTPToggle(ResponseWriter& w, Request& r) {
  bool enabled = false;
  if (!decodeBody(w, r, [&](const Fields& f) { return f.Bool("enabled", enabled); })) return;
  // Only the switch's own key is written: rewriting the whole settings
  // record here could undo a concurrent change of the AI key or model.
  base::Status st;
  // Held to the end of the function, past the update of mcpHTTP_. Two toggles at once therefore
  // cannot leave the saved value and the live one disagreeing.
  std::lock_guard recordLock(settingsRecordMu_);
  if (opts_.AppSettings && !opts_.AppSettings->GlobalPath().empty()) {
    st = opts_.AppSettings->Set("global", "mcpHttpEnabled", json::value(enabled));
  } else {
    // Without a global settings file the switch goes into the store's record, which has to be
    // read, changed and saved whole; the lock above keeps other holders of that mutex out in
    // between.
    auto rec = opts_.Store->Settings();
    if (!rec) {
      writeError(w, 500, rec.error());
      return;
    }
    rec->MCPHTTPEnabled = enabled;
    st = opts_.Store->SaveSettings(*rec);
  }
  if (!st) {
    writeError(w, 500, st.error());
    return;
  }
  mcpHTTP_.store(enabled);
  writeJSON(w, 200, json::object{{"enabled", enabled}});
}

}  // namespace quelt::server
