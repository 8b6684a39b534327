// What every run of SQL that a user or an agent asked for leaves when it
// ends, failed and cancelled runs included: the record the engine's run
// observer hears of (Engine::SetRunObserver), and the history entry made of
// it (config/runlog.h appends that entry to the store's run log).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"

namespace quelt::db {

// One run, as it ended: what the history and the cloud keep of it.
struct RunRecord {
  std::string connectionId;
  std::string sql;
  int64_t durationMs = 0;
  int64_t rows = 0;      // the sum of the statements' rows affected
  std::string error;     // the run's failure, else its first statement error, else empty
  std::string source;    // empty for a tab's run, "mcp" for an agent's
};
// Told of every such run, on the run's own thread, once it ended.
using RunObserver = std::function<void(const RunRecord&)>;

// The record of a run on connection `connectionId` whose outcome is
// `outcome`: its error is the outcome's failure, else `firstError` (the
// first statement error of a run that went on).
RunRecord RunRecordOf(std::string connectionId, std::string sql, const base::Status& outcome,
                      int64_t durationMs, int64_t rows, std::string firstError = {},
                      std::string source = {});

// Appends the run's history entry to the store's run log, stamped now; a
// failed write is reported once on stderr and never fails the run
// (config/runlog.h).
void AppendRunHistory(config::Store& store, const RunRecord& r);

// The observer that does only that (the `quelt mcp` process's).
RunObserver RunHistory(std::shared_ptr<config::Store> store);

}  // namespace quelt::db
