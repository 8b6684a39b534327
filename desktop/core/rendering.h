// How the web view paints: WebKit's GPU renderer needs a GPU; without one
// (a virtual display, a VM, a container) it runs on Mesa's software
// rasteriser and paints slower than WebKit's own CPU renderer.
#pragma once

#include <string>

namespace quelt::desktop {

// True when dri_dir holds a render node ("renderD*") this process may open
// for reading and writing.
bool HasGpuRenderNode(const std::string& driDir = "/dev/dri");

}  // namespace quelt::desktop
