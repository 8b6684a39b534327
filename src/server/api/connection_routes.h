// Connection routes: listing every kind of connection in one shape
// ("GET /api/connections"), saving, testing, deleting, naming, promoting
// and disconnecting, and the workspace's remembered connection
// ("POST /api/workspace/connection").
//
// Locks: none of its own; the store, the engine, the ephemeral set, the
// cloud state and the snapshot manager guard themselves.
#pragma once

#include <optional>

#include "config/store.h"
#include "db/session/engine.h"
#include "schemasnap/manager.h"
#include "server/api/connection_lookup.h"
#include "server/api/views.h"
#include "server/state/cloud_state.h"
#include "server/state/ephemerals.h"
#include "server/http/http.h"
#include "server/http/router.h"
#include "server/state/workspace_scan.h"
#include "server/state/workspace_state.h"

namespace quelt::server {

class ConnectionRoutes {
 public:
  struct Deps {
    config::Store* store;  // borrowed
    db::Engine* engine;    // borrowed
    Ephemerals& eph;
    CloudState& cloud;
    schemasnap::Manager& snap;
    const WorkspaceState& ws;
    const ConnectionLookup& conns;
    WorkspaceScan& scan;
  };
  explicit ConnectionRoutes(Deps d) : d_(d) {}

  void Register(Router& router);

 private:
  void HandleListConnections(ResponseWriter& w, Request& r);
  void HandleSaveConnection(ResponseWriter& w, Request& r);
  void HandleTestConnection(ResponseWriter& w, Request& r);
  void HandleDeleteConnection(ResponseWriter& w, Request& r);
  void HandleSetConnMeta(ResponseWriter& w, Request& r);
  void HandlePromoteConnection(ResponseWriter& w, Request& r);
  void HandleDisconnect(ResponseWriter& w, Request& r);
  void HandleRememberDirConnection(ResponseWriter& w, Request& r);
  std::optional<StatsMap> ConnStats();
  void WriteSavedView(ResponseWriter& w, const config::Connection& c);

  Deps d_;
};

}  // namespace quelt::server
