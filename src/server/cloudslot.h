// What the server asks of the cloud-sync state: shared connections, the
// tombstones and deletions of saved ones, the sync wake-up and the query
// records. The cloud subsystem supplies the real state; until it is there
// (and for a process that never signs in) this one knows no shared
// connections and drops every record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/connection.h"

namespace quelt::server {

class CloudState {
 public:
  virtual ~CloudState() = default;

  struct Shared {
    config::Connection conn;  // id "shared:<n>", port 0 read as 5432
    std::string detail;       // the group, else the team's name
  };
  // The shared connection with that id ("shared:" and its number).
  virtual std::optional<config::Connection> SharedConn(const std::string& id) {
    (void)id;
    return std::nullopt;
  }
  // Every shared connection, in the state's order.
  virtual std::vector<Shared> SharedList() { return {}; }
  virtual void ClearTombstone(const std::string& identity) { (void)identity; }
  virtual void QueueConnDeletion(const std::string& identity) { (void)identity; }
  // Wakes the connection sync without waiting.
  virtual void Kick() {}
  // Never blocks; a full queue drops the record.
  virtual void EnqueueQuery(const std::string& sql, const std::string& label,
                            const std::string& identity, int64_t durationMs, int64_t rows,
                            const std::string& errorText, const std::string& source) {
    (void)sql, (void)label, (void)identity, (void)durationMs, (void)rows, (void)errorText,
        (void)source;
  }
  // The connection-sync loop; the real state runs it for the life of the
  // process on a thread of its own.
  virtual void StartConnSync() {}
};

}  // namespace quelt::server
