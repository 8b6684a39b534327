// Schema snapshot routes ("/api/schema/..."): check a connection's snapshot
// against its database and rebuild it when needed, report what is on disk
// without touching the database, list the dependency graph, and refresh the
// file of one object. The snapshot key is the connection's identity, so
// every kind of connection has a snapshot and equal parameters share one.
//
// Locks: none of its own; the snapshot manager, the engine and the store
// guard themselves.
#pragma once

#include "config/store.h"
#include "db/session/engine.h"
#include "schemasnap/manager.h"
#include "server/api/connection_lookup.h"
#include "server/http/http.h"
#include "server/http/router.h"

namespace quelt::server {

class SnapshotRoutes {
 public:
  // The store and the engine are borrowed.
  SnapshotRoutes(schemasnap::Manager& snap, db::Engine* engine, config::Store* store, const ConnectionLookup& conns)
      : snap_(snap), engine_(engine), store_(store), conns_(conns) {}

  void Register(Router& router);

 private:
  void HandleSchemaRefresh(ResponseWriter& w, Request& r);
  void HandleSchemaStatus(ResponseWriter& w, Request& r);
  void HandleSchemaDeps(ResponseWriter& w, Request& r);
  void HandleSchemaRefreshObject(ResponseWriter& w, Request& r);

  schemasnap::Manager& snap_;
  db::Engine* engine_;
  config::Store* store_;
  const ConnectionLookup& conns_;
};

}  // namespace quelt::server
