/*
 * Keeps connections in memory as a map by id plus a vector that gives List its order, both under
 * one mutex. Get and List return copies, so a caller's entries stay as they were when the table
 * changes. A generation read before a scan and handed to SetDiscovered makes it drop the result if
 * BumpGeneration ran in between.
 */
#include "server/state/ephemerals.h"

namespace quelt::server {

std::optional<EphemeralConn> Ephemerals::Get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  return it->second;
}

std::vector<EphemeralConn> Ephemerals::List() const {
  std::lock_guard lk(mu_);
  std::vector<EphemeralConn> out;
  out.reserve(order_.size());
  for (const auto& id : order_)
    if (auto it = conns_.find(id); it != conns_.end()) out.push_back(it->second);
  return out;
}

void Ephemerals::AddEnv(EphemeralConn e) {
  std::lock_guard lk(mu_);
  std::string id = e.conn.ID;
  // A new id goes to the front; a known one keeps its place and only its value is replaced.
  if (!conns_.count(id)) order_.insert(order_.begin(), id);
  conns_[id] = std::move(e);
}

uint64_t Ephemerals::Generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

void Ephemerals::BumpGeneration() {
  std::lock_guard lk(mu_);
  ++gen_;
}

std::vector<std::string> Ephemerals::SetDiscovered(const std::vector<EphemeralConn>& entries,
                                                   std::optional<uint64_t> gen) {
  std::lock_guard lk(mu_);
  if (gen && *gen != gen_) return {};
  std::map<std::string, EphemeralConn> next;
  std::vector<std::string> order;
  for (const auto& id : order_) {
    auto it = conns_.find(id);
    if (it != conns_.end() && it->second.origin == "env") {
      next[id] = it->second;
      order.push_back(id);
    }
  }
  for (const auto& e : entries) {
    // When two entries share an id, the later value wins in the earlier one's place.
    if (!next.count(e.conn.ID)) order.push_back(e.conn.ID);
    next[e.conn.ID] = e;
  }
  std::vector<std::string> gone;
  for (const auto& id : order_) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.origin == "env") continue;
    auto nit = next.find(id);
    // Only conn is compared, so a changed detail or warning alone does not report the id.
    if (nit == next.end() || !(nit->second.conn == it->second.conn)) gone.push_back(id);
  }
  conns_ = std::move(next);
  order_ = std::move(order);
  return gone;
}

bool Ephemerals::NeedsRescan(const std::string& sig) {
  std::lock_guard lk(mu_);
  if (sig == scanSig_) return false;
  // Stored before any scan has run; ResetScan makes the same signature count as new again.
  scanSig_ = sig;
  return true;
}

void Ephemerals::ResetScan() {
  std::lock_guard lk(mu_);
  scanSig_.clear();
}

}  // namespace quelt::server
