// The workspace file routes ("/api/files..."): listings, reads and changes
// of files and folders in four roots (the workspace, its scripts, a
// connection's schema snapshot, and the two settings files), every request
// path confined to its root (fileroots.h).
//
// Locks: a write holds the target's path lock; a write of a settings file
// holds the lock the settings' other writers hold across read and write.
// The workspace state and the snapshot manager guard themselves.
#pragma once

#include <string>

#include "base/error.h"
#include "config/appsettings.h"
#include "schemasnap/manager.h"
#include "server/api/connection_lookup.h"
#include "server/http/http.h"
#include "server/http/router.h"
#include "server/state/workspace_state.h"

namespace quelt::server {

struct ConfinedPath;

class FileRoutes {
 public:
  // settings are borrowed and may be null (no settings files).
  FileRoutes(const WorkspaceState& ws, config::AppSettings* settings, schemasnap::Manager& snap,
             const ConnectionLookup& conns)
      : ws_(ws), settings_(settings), snap_(snap), conns_(conns) {}

  void Register(Router& router);

 private:
  // The directory of a root ("workspace" or empty, "scripts", "schema" of
  // connID).
  base::Result<std::string> RootDir(const std::string& root, const std::string& connID);
  // A path confined to its root; the "settings" root names one of the two
  // settings files.
  base::Result<ConfinedPath> FilePath(const std::string& root, const std::string& connID, const std::string& path);
  base::Result<base::Fd> OpenRootOf(const std::string& root, const std::string& path, const ConfinedPath& p,
                                    bool create);
  void HandleFilesList(ResponseWriter& w, Request& r);
  void HandleFilesRead(ResponseWriter& w, Request& r);
  void HandleFilesWrite(ResponseWriter& w, Request& r);
  void HandleFilesMkdir(ResponseWriter& w, Request& r);
  void HandleFilesRename(ResponseWriter& w, Request& r);
  void HandleFilesCopy(ResponseWriter& w, Request& r);
  void HandleFilesDelete(ResponseWriter& w, Request& r);

  const WorkspaceState& ws_;
  config::AppSettings* settings_;
  schemasnap::Manager& snap_;
  const ConnectionLookup& conns_;
};

}  // namespace quelt::server
