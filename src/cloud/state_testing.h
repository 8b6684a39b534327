// What tests do to the cloud-sync state: drive the pieces its loops are made
// of one step at a time, and look into the upload queues.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/state.h"

namespace quelt::cloud {

struct StateTesting {
  static bool IsTombstoned(State& s, const std::string& identity) { return s.IsTombstoned(identity); }
  static std::vector<std::string> TakeDeletions(State& s) { return s.TakeDeletions(); }
  static void RequeueDeletions(State& s, std::vector<std::string> ids) { s.RequeueDeletions(std::move(ids)); }
  // How many identities wait in the deletion queue.
  static size_t QueuedDeletions(State& s) {
    std::shared_lock lk(s.mu_);
    return s.deletedIDs_.size();
  }
  static std::pair<std::vector<CloudConn>, std::string> SharedConns(State& s) { return s.SharedConns(); }
  static void SetShared(State& s, std::vector<CloudConn> list, std::string team) {
    s.SetShared(std::move(list), std::move(team));
  }
  static void UploadOnce(State& s) { s.UploadOnce(); }
  // The records waiting in the upload queues.
  static size_t QueuedHistory(const State& s) { return s.histQ_.Size(); }
  static size_t QueuedUsage(const State& s) { return s.usageQ_.Size(); }
};

}  // namespace quelt::cloud
