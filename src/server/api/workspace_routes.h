// The workspace routes: "GET /api/meta" (where everything lies),
// "GET /api/recent-dirs" and "POST /api/workspace" (switching it).
//
// Locks: none of its own; the workspace state and the store guard
// themselves.
#pragma once

#include <optional>
#include <string>

#include "config/connection.h"
#include "config/store.h"
#include "server/http/http.h"
#include "server/http/router.h"
#include "server/state/workspace_state.h"

namespace quelt::server {

class WorkspaceRoutes {
 public:
  // What the meta route tells besides the workspace's paths; fixed for
  // the server's life.
  struct Facts {
    std::string version, globalDir, exeDir;
    std::string envConnectionID;  // empty without one
    bool envFromCLI = false;
    bool termSupported = false;
  };

  // The store is borrowed and may be null (no recent directories).
  WorkspaceRoutes(WorkspaceState& ws, config::Store* store, Facts facts)
      : ws_(ws), store_(store), facts_(std::move(facts)) {}

  void Register(Router& router);

 private:
  void HandleMeta(ResponseWriter& w, Request& r);
  void HandleRecentDirs(ResponseWriter& w, Request& r);
  void HandleSwitchWorkspace(ResponseWriter& w, Request& r);

  WorkspaceState& ws_;
  config::Store* store_;
  const Facts facts_;
};

}  // namespace quelt::server
