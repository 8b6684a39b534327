// The workspace the server serves: its directory, its local directory
// (<workspace>/.quelt) and the three per-workspace paths under the global
// directory (the UI state document, the scripts directory, the event
// log), and the switch to another directory at run time.
//
// Locks: mu_ guards the five paths. A switch holds it exclusively while it
// tells the application settings the new local directory and bumps the
// ephemeral set's generation, so it is taken before the settings' own
// mutex and before the ephemeral set's; everything else the switch does
// (the terminals, the discovered connections, the recent directories)
// happens after it is released. Readers take it shared.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "config/appsettings.h"
#include "config/store.h"
#include "db/session/engine.h"
#include "server/state/ephemerals.h"

namespace quelt::term {
class Manager;  // the terminal manager (package term)
}

namespace quelt::server {

class WorkspaceState {
 public:
  // The paths of one moment, read under one lock.
  struct Paths {
    std::string workspace, localDir, uiStateFile, scriptsDir, eventLogFile;
  };

  // What a switch tells: the settings (new local directory), the ephemeral
  // set (discovered connections dropped), the engine (their sessions
  // closed), the terminals and the store (recent directories). Each but
  // the ephemeral set may be null.
  struct Deps {
    std::shared_ptr<config::AppSettings> settings;
    Ephemerals* eph = nullptr;
    std::shared_ptr<db::Engine> engine;
    std::shared_ptr<config::Store> store;
    std::shared_ptr<term::Manager> term;
  };

  // workspace empty: none; the per-workspace paths follow from it and the
  // global directory.
  WorkspaceState(std::string workspace, std::string localDir, std::string globalDir, Deps deps);
  WorkspaceState(const WorkspaceState&) = delete;
  WorkspaceState& operator=(const WorkspaceState&) = delete;

  std::string Workspace() const;
  std::string LocalDir() const;
  std::string UIStatePath() const;
  std::string ScriptsPath() const;
  std::string EventLogPath() const;
  Paths Current() const;

  // Makes dir (absolute, an existing directory) the workspace: new paths, the
  // settings' local directory, the terminals of the old one closed, stale
  // temporaries of its .quelt removed, the discovered connections dropped
  // with their sessions, and dir recorded among the recent directories.
  base::Status Switch(const std::string& dir);

 private:
  const std::string globalDir_;
  const Deps deps_;
  mutable std::shared_mutex mu_;
  Paths paths_;
};

}  // namespace quelt::server
