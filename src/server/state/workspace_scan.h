// The lazy discovery rescan: every connection listing asks whether the
// workspace's discovery signature changed and only then scans again,
// replaces the discovered connections and closes the sessions of the ones
// that vanished or changed.
//
// Locks: none of its own. The ephemeral set's generation is read before
// the workspace, so a switch in between makes the scan's result stale and
// it is not installed.
#pragma once

#include <string>
#include <vector>

#include "config/appsettings.h"
#include "db/session/engine.h"
#include "server/state/ephemerals.h"
#include "server/state/workspace_state.h"

namespace quelt::server {

class WorkspaceScan {
 public:
  // settings may be null (the default folders); the engine is borrowed.
  WorkspaceScan(Ephemerals& eph, const WorkspaceState& ws, config::AppSettings* settings, db::Engine* engine)
      : eph_(eph), ws_(ws), settings_(settings), engine_(engine) {}

  void Rescan();

 private:
  // The folders to look in, from the setting discover.dirs.
  std::vector<std::string> ScanDirs();

  Ephemerals& eph_;
  const WorkspaceState& ws_;
  config::AppSettings* settings_;
  db::Engine* engine_;
};

}  // namespace quelt::server
