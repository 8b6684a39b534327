// MCP over HTTP behind its switch, and the MCP panel's routes. The
// handler adapts the MCP server's HTTP transport to the server's request
// and response types; the Host/Origin guard in front of the switch is the
// server's.
#include "server/api/mcp_routes.h"

#include <unistd.h>

#include <climits>

#include "mcp/server.h"
#include "server/http/guard.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

namespace {

// readlink writes no terminating NUL, so the string is built from the returned length. A failed or
// empty read falls back to the bare command name.
std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "quelt";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Handler NewMCPHandler(std::shared_ptr<config::Store> store, std::shared_ptr<db::Engine> engine,
                      std::string version) {
  // The empty handler returned here is what HandleMCP later tests for and answers with 503.
  if (!store || !engine) return {};
  auto srv = std::make_shared<mcp::Server>(std::move(store), std::move(engine),
                                           /*readOnly=*/false, std::move(version));
  // The lambda shares ownership of the server, which therefore lives as long as the handler does.
  return [srv](ResponseWriter& w, Request& r) {
    // An absent session header stays nullopt, so the server can tell it from one sent with an
    // empty value.
    std::optional<std::string> session;
    if (r.header.Has(mcp::kSessionHeader)) session = r.header.Get(mcp::kSessionHeader);
    // The body is read only when the server calls back, with a limit the server picks. The
    // callback borrows `r`, so it must not be kept beyond this call.
    mcp::HTTPReply reply = srv->HandleHTTP(r.ctx, r.method, session, [&r](size_t max, std::string& out) {
      bool more = false;
      return r.ReadBody(max, out, &more);
    });
    for (const auto& [name, value] : reply.headers) w.Header().Set(name, value);
    if (!reply.contentType.empty()) {
      w.Header().Set("Content-Type", reply.contentType);
      w.Header().Set("X-Content-Type-Options", "nosniff");
    }
    // Headers have to be set before this line, since the status line and headers go out ahead of
    // the body.
    w.WriteHeader(reply.status);
    if (!reply.body.empty()) (void)w.Write(reply.body);
  };
}

void MCPRoutes::RegisterEndpoint(Router& router) {
  // The pattern names no method: `r.method` is handed on, and the MCP server decides how to answer
  // it.
  router.Handle("/mcp", [this](ResponseWriter& w, Request& r) { HandleMCP(w, r); });
}

void MCPRoutes::RegisterPanel(Router& router) {
  router.Handle("GET /api/mcp/status", [this](ResponseWriter& w, Request& r) { HandleMCPStatus(w, r); });
  router.Handle("POST /api/mcp/http", [this](ResponseWriter& w, Request& r) { HandleMCPHTTPToggle(w, r); });
}

void MCPRoutes::HandleMCP(ResponseWriter& w, Request& r) {
  // The switch is read on each request, so a toggle takes effect without a restart; a request
  // already past this test runs on. Being off wins over having no handler: 404, not 503.
  if (!enabled_.load()) {
    WritePlain(w, 404, "mcp over http is turned off; enable it in the MCP panel");
    return;
  }
  if (!handler_) {
    WritePlain(w, 503, "mcp over http is not available in this build");
    return;
  }
  handler_(w, r);
}

void MCPRoutes::HandleMCPStatus(ResponseWriter& w, Request& r) {
  auto sessions = store_->ActiveMCPSessions();
  if (!sessions) {
    WriteError(w, 500, sessions.error());
    return;
  }
  auto history = store_->History("");
  if (!history) {
    WriteError(w, 500, history.error());
    return;
  }
  json::array list, recent;
  for (const auto& s : *sessions) list.push_back(config::MCPSessionToJSON(s));
  for (const auto& e : *history) {
    // The bound counts matches, not entries looked at: with 20 entries of which 3 came from MCP,
    // the scan runs to the end and `recent` holds 3.
    if (recent.size() >= 8) break;
    if (e.Source == "mcp") recent.push_back(config::HistoryEntryToJSON(e));
  }
  json::object o;
  o["sessions"] = std::move(list);
  o["command"] = ExecutablePath();
  o["recent"] = std::move(recent);
  o["httpEnabled"] = enabled_.load();
  // Built from the host the request named, so the panel shows an address that the browser itself
  // used.
  o["httpUrl"] = "http://" + r.host + "/mcp";
  WriteJSON(w, 200, o);
}

void MCPRoutes::HandleMCPHTTPToggle(ResponseWriter& w, Request& r) {
  bool enabled = false;
  if (!DecodeBody(w, r, [&](const Fields& f) { return f.Bool("enabled", enabled); })) return;
  // Only the switch's own key is written: rewriting the whole settings
  // record here could undo a concurrent change of the AI key or model.
  base::Status st;
  // Taken after the body is decoded, so a slow client does not hold up other settings writers. It
  // stays held until `enabled_` is stored, so two concurrent toggles cannot leave the saved value
  // and the live one different.
  std::lock_guard recordLock(settingsRecordMu_);
  if (settings_ && !settings_->GlobalPath().empty()) {
    st = settings_->Set("global", "mcpHttpEnabled", json::value(enabled));
  } else {
    auto rec = store_->Settings();
    if (!rec) {
      WriteError(w, 500, rec.error());
      return;
    }
    rec->MCPHTTPEnabled = enabled;
    st = store_->SaveSettings(*rec);
  }
  if (!st) {
    WriteError(w, 500, st.error());
    return;
  }
  // Changed only after the save succeeded; on an error the switch keeps its former state.
  enabled_.store(enabled);
  WriteJSON(w, 200, json::object{{"enabled", enabled}});
}

}  // namespace quelt::server
