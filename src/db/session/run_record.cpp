/*
 * Turns the outcome of a finished SQL run into a record, and that record into a history entry for
 * the store's run log, either directly or through an observer.
 */
#include "db/session/run_record.h"

#include "config/runlog.h"

namespace quelt::db {

RunRecord RunRecordOf(std::string connectionId, std::string sql, const base::Status& outcome,
                      int64_t durationMs, int64_t rows, std::string firstError, std::string source) {
  RunRecord rec;
  rec.connectionId = std::move(connectionId);
  rec.sql = std::move(sql);
  rec.durationMs = durationMs;
  rec.rows = rows;
  // The run's own failure wins; firstError counts only when the outcome is a success.
  rec.error = !outcome ? outcome.error().Message() : std::move(firstError);
  rec.source = std::move(source);
  return rec;
}

void AppendRunHistory(config::Store& store, const RunRecord& r) {
  config::HistoryEntry h;
  h.ConnectionID = r.connectionId;
  h.SQL = r.sql;
  h.DurationMS = r.durationMs;
  h.Rows = r.rows;
  h.Error = r.error;
  h.Source = r.source;
  config::LogRun(store, std::move(h));
}

RunObserver RunHistory(std::shared_ptr<config::Store> store) {
  // The observer shares ownership of the store, which must not be null.
  return [store = std::move(store)](const RunRecord& r) { AppendRunHistory(*store, r); };
}

}  // namespace quelt::db
