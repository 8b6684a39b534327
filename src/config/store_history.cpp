// Query history, recently opened workspace directories and the connection
// remembered for each workspace.
#include "base/files.h"
#include "config/store.h"
#include "config/store_files.h"

namespace quelt::config {
namespace json = boost::json;

namespace {
// The cap includes the directory being remembered: with 100 stored and a new one opened, the last
// stored entry falls off.
constexpr size_t kRecentLimit = 100;

// Null reads as empty text, the same answer DirConnection gives for an unknown directory; any
// other non-string is an error.
base::Result<std::string> TextValue(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return std::string();
  return base::Fail("expected text");
}
}  // namespace

// Merges the file with the entries still queued, newest first. Holding mu_ from the file read to
// the queue read matters: WriteQueued moves a batch from queue to file under the same lock, so an
// entry cannot be missed or listed twice.
base::Result<std::vector<HistoryEntry>> Store::History(const std::string& connectionId) {
  std::lock_guard lk(mu_);
  auto list = storefiles::ReadList<HistoryEntry>(Path("history.json"), HistoryEntryFromJSON);
  if (!list) return list;
  {
    // Lock order is mu_ first, then queueMu_, as in WriteQueued; taking them the other way round
    // could deadlock.
    std::lock_guard q(queueMu_);
    if (!queuedHistory_.empty()) PrependHistory(*list, queuedHistory_);
  }
  if (connectionId.empty()) return list;
  // Filtering comes after the merge, so kHistoryLimit is shared by all connections and one
  // connection may show far fewer entries.
  std::erase_if(*list, [&](const HistoryEntry& e) { return e.ConnectionID != connectionId; });
  return list;
}

// Success means queued, not written: a later write error is not reported to this caller.
base::Status Store::AppendHistory(HistoryEntry e) {
  // Every run comes here: the entry's node is made before the lock, and the
  // oldest one it pushes out of the queue is freed after it.
  std::list<HistoryEntry> node, dropped;
  node.push_back(std::move(e));
  std::lock_guard q(queueMu_);
  bool wasEmpty = queuedHistory_.empty() && queuedStats_.empty();  // else the writer is on its way
  queuedHistory_.splice(queuedHistory_.end(), node);
  // One entry comes in per call, so dropping a single one from the front, the oldest, is enough to
  // keep the limit.
  if (queuedHistory_.size() > kHistoryLimit)
    dropped.splice(dropped.end(), queuedHistory_, queuedHistory_.begin());
  if (wasEmpty) WakeWriter();
  return {};
}

base::Status Store::ClearHistory() {
  std::lock_guard lk(mu_);
  {
    // The queue is emptied too, or the writer would put the waiting entries back into the cleared
    // file.
    std::lock_guard q(queueMu_);
    queuedHistory_.clear();
  }
  return storefiles::WriteJSON(Path("history.json"), json::array());
}

base::Result<std::vector<RecentDir>> Store::RecentDirs() {
  std::lock_guard lk(dirsMu_);
  return storefiles::ReadList<RecentDir>(Path("recentdirs.json"), RecentDirFromJSON);
}

base::Status Store::RememberRecentDir(const std::string& dir) {
  if (dir.empty()) return {};
  std::string clean = base::CleanPath(dir);
  std::lock_guard lk(dirsMu_);
  auto list = storefiles::ReadList<RecentDir>(Path("recentdirs.json"), RecentDirFromJSON);
  if (!list) return std::unexpected(list.error());
  std::vector<RecentDir> out;
  out.push_back(RecentDir{clean, base::Time::Now()});
  // An entry already listed moves to the front instead of appearing twice: with a, b, c stored,
  // opening b gives b, a, c.
  for (auto& d : *list)
    if (d.Path != clean && out.size() < kRecentLimit) out.push_back(std::move(d));
  return storefiles::WriteJSON(Path("recentdirs.json"),
                               storefiles::ListToJSON(out, RecentDirToJSON));
}

// The directory is looked up exactly as passed, so it must be spelled as it was for
// RememberDirConnection. An unknown one gives empty text, not an error.
base::Result<std::string> Store::DirConnection(const std::string& dir) {
  std::lock_guard lk(dirsMu_);
  auto m = storefiles::ReadMap<std::string>(Path("dirconnections.json"), TextValue);
  if (!m) return std::unexpected(m.error());
  auto it = m->find(dir);
  return it == m->end() ? std::string() : it->second;
}

// An empty connection id forgets the directory's entry.
base::Status Store::RememberDirConnection(const std::string& dir, const std::string& connectionId) {
  if (dir.empty()) return {};
  std::lock_guard lk(dirsMu_);
  auto m = storefiles::ReadMap<std::string>(Path("dirconnections.json"), TextValue);
  if (!m) return std::unexpected(m.error());
  if (!connectionId.empty()) {
    auto it = m->find(dir);
    // Reopening a workspace with the same connection leaves the file unwritten.
    if (it != m->end() && it->second == connectionId) return {};
    (*m)[dir] = connectionId;
  } else {
    m->erase(dir);
  }
  return storefiles::WriteJSON(Path("dirconnections.json"), storefiles::MapToJSON(
                                   *m, [](const std::string& s) { return json::value(s); }));
}

}  // namespace quelt::config
