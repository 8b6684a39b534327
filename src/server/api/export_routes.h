// Export and import of a database ("POST /api/connections/{id}/export",
// ".../import"), and the client tools they may use ("GET /api/tools"). The
// custom archive format goes through pg_dump and pg_restore, everything
// else through the engine's own plain SQL dump and script runner. Both run
// inside the request for as long as they last; a browser that goes away
// cancels them.
//
// Locks: none of its own; the engine guards itself.
#pragma once

#include "db/session/engine.h"
#include "server/api/connection_lookup.h"
#include "server/http/http.h"
#include "server/http/router.h"

namespace quelt::server {

class ExportRoutes {
 public:
  // The engine is borrowed.
  ExportRoutes(db::Engine* engine, const ConnectionLookup& conns) : engine_(engine), conns_(conns) {}

  void Register(Router& router);

 private:
  void HandleTools(ResponseWriter& w, Request& r);
  void HandleExport(ResponseWriter& w, Request& r);
  void HandleImport(ResponseWriter& w, Request& r);

  db::Engine* engine_;
  const ConnectionLookup& conns_;
};

}  // namespace quelt::server
