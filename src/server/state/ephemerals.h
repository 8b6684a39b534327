// Connections the user has not saved but can use: the environment
// connection ("env", from psql-style flags or PG* variables) and the ones
// discovery finds in the workspace ("disc:..."). They live only here, in
// memory, secrets included; the browser only learns whether each secret is
// set, and the disk only sees them when the user saves one.
//
// Locks: mu_ guards the entries, the scan signature and the generation; it
// is a leaf (nothing else is called under it) and is taken after the
// workspace state's lock when a switch bumps the generation.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/connection.h"

namespace quelt::server {

struct EphemeralConn {
  config::Connection conn;  // conn.ID is the key
  std::string origin;       // "env" or "discovered"
  std::string detail;       // env: where it came from; discovered: the source text
  std::string sourceFile;   // discovered: workspace-relative file
  std::string ecosystem;    // discovered: framework or tool family
  std::vector<std::string> warnings;
  bool operator==(const EphemeralConn&) const = default;
};

class Ephemerals {
 public:
  std::optional<EphemeralConn> Get(const std::string& id) const;
  std::vector<EphemeralConn> List() const;
  // Adds the environment connection (construction only).
  void AddEnv(EphemeralConn e);

  // The workspace generation: a switch bumps it, and a scan started under
  // an older one is not installed (it read the old workspace).
  uint64_t Generation() const;
  void BumpGeneration();

  // Replaces the discovered entries; returns the ids of old discovered
  // entries that are gone or changed in any field. With a generation other
  // than the current one nothing changes and the result is empty.
  std::vector<std::string> SetDiscovered(const std::vector<EphemeralConn>& entries,
                                         std::optional<uint64_t> gen = std::nullopt);
  // False when sig equals the last scan's; otherwise stores it, true.
  bool NeedsRescan(const std::string& sig);
  void ResetScan();

 private:
  mutable std::mutex mu_;
  std::map<std::string, EphemeralConn> conns_;
  std::vector<std::string> order_;
  std::string scanSig_;
  uint64_t gen_ = 0;
};

}  // namespace quelt::server
