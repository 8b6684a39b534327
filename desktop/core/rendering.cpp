#include "core/rendering.h"

#include <dirent.h>
#include <string_view>
#include <unistd.h>

namespace quelt::desktop {

bool has_gpu_render_node(const std::string& dri_dir) {
  DIR* d = ::opendir(dri_dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (!std::string_view(e->d_name).starts_with("renderD")) continue;
    if (::access((dri_dir + "/" + e->d_name).c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace quelt::desktop
