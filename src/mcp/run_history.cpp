/*
 * Copies a finished run's record into a history entry and logs it to the store.
 */
#include "mcp/run_history.h"

#include "config/runlog.h"

namespace quelt::mcp {

void AppendRunHistory(config::Store& store, const db::RunRecord& r) {
  config::HistoryEntry h;
  h.ConnectionID = r.connectionId;
  h.SQL = r.sql;
  h.DurationMS = r.durationMs;
  h.Rows = r.rows;
  h.Error = r.error;
  h.Source = r.source;
  config::LogRun(store, std::move(h));
}

// The observer shares ownership of the store, keeping it alive while the observer exists.
db::RunObserver RunHistory(std::shared_ptr<config::Store> store) {
  return [store = std::move(store)](const db::RunRecord& r) { AppendRunHistory(*store, r); };
}

}  // namespace quelt::mcp
