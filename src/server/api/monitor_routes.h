// Monitoring routes: top statements (pg_stat_statements) and their reset,
// the server's backends and cancelling or terminating one of them
// ("/api/connections/{id}/statements", ".../activity"). Each opens a
// connection of its own for the call.
//
// Locks: none of its own; the engine guards itself.
#pragma once

#include "db/session/engine.h"
#include "server/api/connection_lookup.h"
#include "server/http/http.h"
#include "server/http/router.h"

namespace quelt::server {

class MonitorRoutes {
 public:
  // The engine is borrowed.
  MonitorRoutes(db::Engine* engine, const ConnectionLookup& conns) : engine_(engine), conns_(conns) {}

  void Register(Router& router);

 private:
  void HandleStatements(ResponseWriter& w, Request& r);
  void HandleStatementsReset(ResponseWriter& w, Request& r);
  void HandleActivity(ResponseWriter& w, Request& r);
  void HandleKillBackend(ResponseWriter& w, Request& r);

  db::Engine* engine_;
  const ConnectionLookup& conns_;
};

}  // namespace quelt::server
