// MCP over HTTP and the MCP panel: "/mcp" behind its on/off switch,
// "GET /api/mcp/status" and "POST /api/mcp/http" (the switch).
//
// Locks: the switch is atomic. A change of it holds the settings-record
// mutex (shared with the AI settings route) across its read-modify-write
// of the settings, so one route's save cannot bring back what another just
// changed; that mutex is taken before the settings' and the store's own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "config/appsettings.h"
#include "config/store.h"
#include "db/session/engine.h"
#include "server/http/http.h"
#include "server/http/router.h"

namespace quelt::server {

// The MCP server's HTTP handler over the store and the engine, with the
// workbench's version text; an empty handler when either is missing. It
// never runs in read-only mode (a saved connection marked read-only stays
// read-only all the same).
Handler NewMCPHandler(std::shared_ptr<config::Store> store, std::shared_ptr<db::Engine> engine,
                      std::string version);

class MCPRoutes {
 public:
  // store and settings are borrowed; settings may be null (the switch is
  // then kept in the store's settings record). handler may be empty (the
  // build has no MCP server); enabled is the switch's starting state.
  MCPRoutes(config::Store* store, config::AppSettings* settings, std::mutex& settingsRecordMu, Handler handler,
            bool enabled)
      : store_(store), settings_(settings), settingsRecordMu_(settingsRecordMu), handler_(std::move(handler)),
        enabled_(enabled) {}

  // "/mcp" goes first; the two panel routes after it.
  void RegisterEndpoint(Router& router);
  void RegisterPanel(Router& router);
  bool Enabled() const { return enabled_.load(); }

 private:
  void HandleMCP(ResponseWriter& w, Request& r);
  void HandleMCPStatus(ResponseWriter& w, Request& r);
  void HandleMCPHTTPToggle(ResponseWriter& w, Request& r);

  config::Store* store_;
  config::AppSettings* settings_;
  std::mutex& settingsRecordMu_;
  const Handler handler_;
  std::atomic<bool> enabled_;
};

}  // namespace quelt::server
