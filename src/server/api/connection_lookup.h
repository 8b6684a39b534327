// The lookup of every route that takes a connection id: the ephemeral set
// first, then the team's shared connections, then the saved ones (the
// store's errors unchanged).
//
// Locks: none of its own; the ephemeral set, the cloud state and the store
// each guard themselves.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "config/connection.h"
#include "config/store.h"
#include "server/state/cloud_state.h"
#include "server/state/ephemerals.h"
#include "server/http/http.h"

namespace quelt::server {

class ConnectionLookup {
 public:
  // The store is borrowed.
  ConnectionLookup(Ephemerals& eph, CloudState& cloud, config::Store* store)
      : eph_(eph), cloud_(cloud), store_(store) {}

  base::Result<config::Connection> Get(const std::string& id) const;
  // The lookup of a route's {id}; answers 404/500 itself and gives nullopt.
  std::optional<config::Connection> Or404(ResponseWriter& w, const std::string& id) const;
  // The connection the request's `conn` query value names: 400 when it is
  // missing, else as Or404.
  std::optional<config::Connection> QueryOr4xx(ResponseWriter& w, Request& r) const;

 private:
  Ephemerals& eph_;
  CloudState& cloud_;
  config::Store* store_;
};

// Whether an id names one of the team's shared connections ("shared:...").
bool IsSharedID(const std::string& id);

// Records a connect attempt in the statistics under key (EntryKey of the
// connection; empty: nothing is recorded): the server's version text when
// it succeeded, else the failure's text. A failed write of the statistics
// is reported on stderr (once per distinct error text) and never changes
// the route's answer.
void RecordConnectOutcome(config::Store& store, const std::string& key,
                          const base::Result<std::string>& version);

}  // namespace quelt::server
