// What the workbench keeps of every run of SQL on its engine, whoever ran
// it (a tab's stream, an agent's run_query over /mcp): one history entry,
// and for a tab's run one cloud query record, written by the engine's run
// observer once the run has ended, failed and cancelled runs included.
#pragma once

#include <memory>

#include "config/store.h"
#include "db/session/engine.h"
#include "server/state/cloud_state.h"

namespace quelt::server {

// The observer to set on the engine (Engine::SetRunObserver). The history
// entry is stamped now; a failed write never fails the run. A tab's run
// (an empty source) goes to the cloud state as source "ui", with no label;
// the cloud state never blocks.
db::RunObserver RunLog(std::shared_ptr<config::Store> store, std::shared_ptr<CloudState> cloud);

}  // namespace quelt::server
