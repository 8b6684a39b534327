// Connect statistics (connstats.json), keyed by connection identity for every
// kind of connection.
#include "config/store.h"
#include "config/store_files.h"

namespace quelt::config {

// Takes no lock itself; ConnStatsAll and WriteQueued call it with mu_ held.
base::Result<std::map<std::string, ConnStats>> Store::ReadStats() {
  return storefiles::ReadMap<ConnStats>(Path("connstats.json"), ConnStatsFromJSON);
}

base::Result<std::map<std::string, ConnStats>> Store::ConnStatsAll() {
  std::lock_guard lk(mu_);
  auto stats = ReadStats();
  if (!stats) return stats;
  std::lock_guard q(queueMu_);
  // The deltas are added to the copy just read and stay queued, so the writer still applies them
  // to the file once.
  ApplyStats(*stats, queuedStats_);
  return stats;
}

base::Status Store::RecordConnect(const std::string& identity, const std::string& serverVersion) {
  return RecordStats(identity, true, serverVersion);
}

base::Status Store::RecordConnectFailure(const std::string& identity,
                                         const std::string& errorText) {
  return RecordStats(identity, false, errorText);
}

base::Status Store::RecordStats(const std::string& identity, bool ok, const std::string& text) {
  if (identity.empty()) return {};
  std::lock_guard q(queueMu_);
  // Must be worked out before the lookup below, which inserts an empty delta for a new identity.
  bool wasEmpty = queuedHistory_.empty() && queuedStats_.empty();  // else the writer is on its way
  // Calls between two writes collapse into one delta per identity: three failures leave fails at 3
  // with the third error text, and ApplyStats then raises FailCount by 3.
  StatsDelta& d = queuedStats_[identity];
  if (ok) {
    d.lastConnected = base::Time::Now();
    d.serverVersion = text;
    ++d.connects;
  } else {
    d.lastFailed = base::Time::Now();
    d.lastError = text;
    ++d.fails;
  }
  if (wasEmpty) WakeWriter();
  return {};
}

}  // namespace quelt::config
