// The history entry that every run of SQL on an engine leaves (the engine's
// run observer, Engine::SetRunObserver): the `quelt mcp` process sets it on
// its engine; the workbench's observer (server/state/run_log.h) writes the
// same entry and adds the cloud record of a tab's run.
#pragma once

#include <memory>

#include "config/store.h"
#include "db/session/engine.h"

namespace quelt::mcp {

// Appends the run's history entry, stamped now; a failed write is reported
// once on stderr and never fails the run (config/runlog.h).
void AppendRunHistory(config::Store& store, const db::RunRecord& r);

// The observer that does only that.
db::RunObserver RunHistory(std::shared_ptr<config::Store> store);

}  // namespace quelt::mcp
