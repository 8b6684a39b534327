/*
 * Builds a callback that shares ownership of the store and the cloud state; a null cloud state
 * leaves only the history entry written.
 */
#include "server/state/run_log.h"

#include "db/session/run_record.h"

namespace quelt::server {

db::RunObserver RunLog(std::shared_ptr<config::Store> store, std::shared_ptr<CloudState> cloud) {
  return [store = std::move(store), cloud = std::move(cloud)](const db::RunRecord& r) {
    db::AppendRunHistory(*store, r);
    if (cloud && r.source.empty())
      cloud->EnqueueQuery(r.sql, "", r.connectionId, r.durationMs, r.rows, r.error, "ui");
  };
}

}  // namespace quelt::server
