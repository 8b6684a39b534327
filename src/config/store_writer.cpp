// The background writer of history.json and connstats.json: callers queue
// their records and return; one thread writes the queue out in batches,
// merged into the file's current content (a `quelt mcp` process may have
// written meanwhile), through the store's atomic file writer.
#include <chrono>

#include "config/store.h"
#include "config/store_files.h"

namespace quelt::config {

namespace {
// A batch waits this long for company after its first record, and writes
// are spaced at least this far apart: a kill loses at most about this much.
constexpr auto kBatchDelay = std::chrono::milliseconds(50);
constexpr auto kWriteSpacing = std::chrono::milliseconds(250);
constexpr auto kRetryAfterFailure = std::chrono::seconds(1);
}  // namespace

Store::~Store() {
  if (first_.joinable()) first_.join();
  {
    std::lock_guard lk(queueMu_);
    writerStop_ = true;
    queueCv_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  (void)WriteQueued();
}

void Store::PrependHistory(std::vector<HistoryEntry>& list, const std::list<HistoryEntry>& queued) {
  std::vector<HistoryEntry> out;
  out.reserve(std::min(kHistoryLimit, list.size() + queued.size()));
  for (auto it = queued.rbegin(); it != queued.rend() && out.size() < kHistoryLimit; ++it)
    out.push_back(*it);
  for (auto& e : list) {
    if (out.size() >= kHistoryLimit) break;
    out.push_back(std::move(e));
  }
  list = std::move(out);
}

void Store::ApplyStats(std::map<std::string, ConnStats>& stats,
                       const std::map<std::string, StatsDelta>& deltas) {
  for (const auto& [identity, d] : deltas) {
    ConnStats& s = stats[identity];
    if (d.connects > 0) {
      s.LastConnected = d.lastConnected;
      s.ServerVersion = d.serverVersion;
      s.ConnectCount += d.connects;
    }
    if (d.fails > 0) {
      s.LastFailed = d.lastFailed;
      s.LastError = d.lastError;
      s.FailCount += d.fails;
    }
  }
}

void Store::WakeWriter() {
  if (!writer_.joinable() && !writerStop_) writer_ = std::thread([this] { WriterLoop(); });
  queueCv_.notify_all();
}

void Store::WriterLoop() {
  using Clock = std::chrono::steady_clock;
  auto nextAllowed = Clock::now();
  std::unique_lock lk(queueMu_);
  for (;;) {
    queueCv_.wait(lk, [&] { return writerStop_ || !queuedHistory_.empty() || !queuedStats_.empty(); });
    if (writerStop_) return;
    auto at = std::max(nextAllowed, Clock::now() + kBatchDelay);
    if (queueCv_.wait_until(lk, at, [&] { return writerStop_; })) return;
    lk.unlock();
    auto st = WriteQueued();
    nextAllowed = Clock::now() + (st ? kWriteSpacing : std::chrono::duration_cast<Clock::duration>(kRetryAfterFailure));
    lk.lock();
  }
}

base::Status Store::Flush() { return WriteQueued(); }

base::Status Store::WriteQueued() {
  // mu_ stays held across the writes, so a reader under mu_ sees each record
  // either in the queue or in the file, never in neither.
  std::lock_guard lk(mu_);
  std::list<HistoryEntry> history;
  std::map<std::string, StatsDelta> stats;
  {
    std::lock_guard q(queueMu_);
    history.swap(queuedHistory_);
    stats.swap(queuedStats_);
  }
  base::Status result;
  if (!history.empty()) {
    auto list = storefiles::ReadList<HistoryEntry>(Path("history.json"), HistoryEntryFromJSON);
    base::Status st = list ? base::Status() : base::Status(std::unexpected(list.error()));
    if (list) {
      PrependHistory(*list, history);
      st = storefiles::WriteJSON(Path("history.json"), storefiles::ListToJSON(*list, HistoryEntryToJSON));
    }
    if (!st) {
      // Put the batch back in front of whatever came meanwhile; only the
      // newest entries could ever be kept.
      std::lock_guard q(queueMu_);
      history.splice(history.end(), queuedHistory_);
      while (history.size() > kHistoryLimit) history.pop_front();
      queuedHistory_.swap(history);
      result = st;
    }
  }
  if (!stats.empty()) {
    auto current = ReadStats();
    base::Status st = current ? base::Status() : base::Status(std::unexpected(current.error()));
    if (current) {
      ApplyStats(*current, stats);
      st = storefiles::WriteJSON(Path("connstats.json"), storefiles::MapToJSON(*current, ConnStatsToJSON));
    }
    if (!st) {
      std::lock_guard q(queueMu_);
      for (auto& [identity, later] : queuedStats_) {
        StatsDelta& d = stats[identity];
        d.connects += later.connects;
        d.fails += later.fails;
        if (later.connects > 0) {
          d.lastConnected = later.lastConnected;
          d.serverVersion = std::move(later.serverVersion);
        }
        if (later.fails > 0) {
          d.lastFailed = later.lastFailed;
          d.lastError = std::move(later.lastError);
        }
      }
      queuedStats_ = std::move(stats);
      if (result) result = st;
    }
  }
  return result;
}

}  // namespace quelt::config
