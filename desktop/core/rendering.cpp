/*
 * Looks through a directory for a render node this process can read and write, stopping at the
 * first match.
 */
#include "core/rendering.h"

#include <dirent.h>
#include <string_view>
#include <unistd.h>

namespace quelt::desktop {

bool HasGpuRenderNode(const std::string& driDir) {
  DIR* d = ::opendir(driDir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (!std::string_view(e->d_name).starts_with("renderD")) continue;
    // Existence is not enough: a node without permission is passed over.
    if (::access((driDir + "/" + e->d_name).c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace quelt::desktop
