/*
 * Overwrites any time the caller set, hands the entry to the store, and turns failure into a
 * warning.
 */
#include "config/runlog.h"

#include "base/files.h"
#include "base/timefmt.h"

namespace quelt::config {

void LogRun(Store& store, HistoryEntry entry) {
  entry.At = base::NowUTCSeconds();
  if (auto st = store.AppendHistory(std::move(entry)); !st)
    base::WarnOnce("history entry not saved: " + st.error().Message());
}

}  // namespace quelt::config
