/*
 * Resolves a connection id for the routes and records how connect attempts ended. Or404 and
 * QueryOr4xx build on Get and write the error answer themselves, so a caller that receives nullopt
 * only returns.
 */
#include "server/api/connection_lookup.h"

#include "base/files.h"
#include "server/http/respond.h"

namespace quelt::server {

bool IsSharedID(const std::string& id) { return id.rfind("shared:", 0) == 0; }

void RecordConnectOutcome(config::Store& store, const std::string& key,
                          const base::Result<std::string>& version) {
  if (key.empty()) return;
  auto st = version ? store.RecordConnect(key, *version)
                    : store.RecordConnectFailure(key, version.error().Message());
  if (!st) base::WarnOnce("connection statistics not saved: " + st.error().Message());
}

base::Result<config::Connection> ConnectionLookup::Get(const std::string& id) const {
  if (auto e = eph_.Get(id)) return e->conn;
  if (IsSharedID(id)) {
    // A shared id that the cloud state does not know falls through to the store, whose error then
    // becomes the result.
    if (auto c = cloud_.SharedConn(id)) return *c;
  }
  return store_->Get(id);
}

std::optional<config::Connection> ConnectionLookup::Or404(ResponseWriter& w, const std::string& id) const {
  auto c = Get(id);
  if (!c) {
    // Only a missing connection is a 404; another store failure is a 500, so it does not pass for
    // a deleted entry.
    WriteError(w, c.error().Is(config::kErrConnectionNotFound) ? 404 : 500, c.error());
    return std::nullopt;
  }
  return *c;
}

std::optional<config::Connection> ConnectionLookup::QueryOr4xx(ResponseWriter& w, Request& r) const {
  std::string id = r.Query("conn");
  if (id.empty()) {
    WriteError(w, 400, "conn is required");
    return std::nullopt;
  }
  return Or404(w, id);
}

}  // namespace quelt::server
