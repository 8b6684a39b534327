// The desktop integration routes: "POST /api/download", "POST /api/reveal"
// (in the file manager), "POST /api/open-terminal" and
// "POST /api/clipboard/file" (state/desktop.h does the work). Paths must lie
// inside the workspace, the global directory or the program's directory.
//
// Locks: none of its own; the workspace state guards itself.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "server/http/http.h"
#include "server/http/router.h"
#include "server/state/workspace_state.h"

namespace quelt::server {

// A download's content goes to its file as it arrives, so its body has no
// limit but the disk's; its file name has the limit of any JSON body.
inline constexpr size_t kMaxDownloadBody = std::numeric_limits<size_t>::max();

class DesktopRoutes {
 public:
  DesktopRoutes(const WorkspaceState& ws, std::string globalDir, std::string exeDir)
      : ws_(ws), globalDir_(std::move(globalDir)), exeDir_(std::move(exeDir)) {}

  void Register(Router& router);

 private:
  std::vector<std::string> RevealRoots() const;
  // The request's {"path"}, absolute and inside RevealRoots; answers
  // 400/403 itself and gives nullopt.
  std::optional<std::string> ConfinedRequestPath(ResponseWriter& w, Request& r);
  void HandleDownload(ResponseWriter& w, Request& r);
  void HandleReveal(ResponseWriter& w, Request& r);
  void HandleOpenTerminal(ResponseWriter& w, Request& r);
  void HandleClipboardFile(ResponseWriter& w, Request& r);

  const WorkspaceState& ws_;
  const std::string globalDir_, exeDir_;
};

}  // namespace quelt::server
