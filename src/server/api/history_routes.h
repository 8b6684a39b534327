// The query history routes: "GET /api/history" (optionally of one
// connection) and "DELETE /api/history".
//
// Locks: none of its own; the store guards itself.
#pragma once

#include "config/store.h"
#include "server/http/http.h"
#include "server/http/router.h"

namespace quelt::server {

class HistoryRoutes {
 public:
  // The store is borrowed.
  explicit HistoryRoutes(config::Store* store) : store_(store) {}

  void Register(Router& router);

 private:
  void HandleHistory(ResponseWriter& w, Request& r);
  void HandleClearHistory(ResponseWriter& w, Request& r);

  config::Store* store_;
};

}  // namespace quelt::server
