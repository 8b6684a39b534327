// The record every run of SQL leaves behind, whoever ran it (the page's
// query route, an agent's run_query): one history entry, failed and
// cancelled runs included.
#pragma once

#include "config/records.h"
#include "config/store.h"

namespace quelt::config {

// Appends the run's history entry, stamped now (RFC 3339, whole seconds,
// UTC). A failed write is reported on stderr, once per distinct error text;
// it never fails the run that was recorded.
void LogRun(Store& store, HistoryEntry entry);

}  // namespace quelt::config
