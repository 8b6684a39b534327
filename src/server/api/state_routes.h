// The routes of the per-workspace UI state document and event log:
// "GET/POST /api/session", "GET /api/eventlog", "POST /api/eventlog/append"
// and "DELETE /api/eventlog". Both documents arrive as page-hide beacons
// too, so bodies are read whatever their content type.
//
// Locks: a writer of the document holds its file's path lock (workspace_files.h);
// the workspace state guards its paths. The one-time moves of the older
// layouts run once each, on the first request that needs them.
#pragma once

#include <mutex>

#include "server/http/http.h"
#include "server/http/router.h"
#include "server/state/workspace_state.h"

namespace quelt::server {

class StateRoutes {
 public:
  explicit StateRoutes(const WorkspaceState& ws) : ws_(ws) {}

  void Register(Router& router);

 private:
  void MigrateLocalUIStateOnce();
  void MigrateLegacyEventLog();
  void HandleGetUIState(ResponseWriter& w, Request& r);
  void HandlePutUIState(ResponseWriter& w, Request& r);
  void HandleEventLogGet(ResponseWriter& w, Request& r);
  void HandleEventLogAppend(ResponseWriter& w, Request& r);
  void HandleEventLogClear(ResponseWriter& w, Request& r);

  const WorkspaceState& ws_;
  std::once_flag migrateOnce_;
  std::once_flag logMigrateOnce_;
};

}  // namespace quelt::server
