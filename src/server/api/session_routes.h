// Database-session routes: the browser's tabs and schema browser open
// sessions ("POST /api/sessions"), run SQL on them with the results
// streamed back as NDJSON, page through spooled results, cancel, edit rows
// and close them ("/api/sessions/{sid}/..."). The sessions, the records and
// the spools are the engine's; this class adds the HTTP answers, the
// application name, the connect statistics, the stream's closing `done`
// record, and the confirmation that a connection marked "confirm writes"
// asks for before a text (by its plan, db/sql/plan.h) or an edit writes (409
// `confirm_write`); each run's history entry and cloud record are the
// engine's run observer's (server/state/run_log.h).
//
// Locks: none of its own; the engine and its sessions (db/session/session.h)
// and the store guard themselves.
#pragma once

#include <string>

#include "config/appsettings.h"
#include "config/store.h"
#include "db/session/engine.h"
#include "server/api/connection_lookup.h"
#include "server/http/http.h"
#include "server/http/router.h"
#include "server/state/workspace_state.h"

namespace quelt::server {

class SessionRoutes {
 public:
  struct Deps {
    config::Store* store;           // borrowed
    db::Engine* engine;             // borrowed
    config::AppSettings* settings;  // borrowed; may be null
    const WorkspaceState& ws;
    const ConnectionLookup& conns;
  };
  explicit SessionRoutes(Deps d) : d_(d) {}

  void Register(Router& router);

  // Where results spill: the global setting results.spoolDir; empty for
  // the temporary directory.
  std::string SpoolDir() const;

 private:
  void HandleCreateSession(ResponseWriter& w, Request& r);
  void HandleDeleteSession(ResponseWriter& w, Request& r);
  void HandleKeepalive(ResponseWriter& w, Request& r);
  void HandleGoodbye(ResponseWriter& w, Request& r);
  void HandleSessionQuery(ResponseWriter& w, Request& r);
  void HandleResultRows(ResponseWriter& w, Request& r);
  void HandleCancel(ResponseWriter& w, Request& r);
  void HandleMutate(ResponseWriter& w, Request& r);
  void HandleSessionSchema(ResponseWriter& w, Request& r);
  // The application name from the setting connection.applicationName, its
  // {dir}, {file} and {owner} filled in; "quelt" without one.
  std::string SessionAppName(const std::string& owner, const std::string& label) const;

  Deps d_;
};

}  // namespace quelt::server
