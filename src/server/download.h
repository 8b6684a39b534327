// Saving a text that the page produced (an exported result) into the
// user's downloads folder under a name that never leaves that folder and
// never replaces a file already there.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quelt::server {

// XDG_DOWNLOAD_DIR when set and not empty (used as it is); else Downloads
// in the home directory, created 0755 when missing; else the home
// directory itself. No home directory is an error.
base::Result<std::string> downloadsDir();

// The requested name reduced to one file name: backslashes count as "/",
// only the last element is kept, and "", "." and ".." become
// "quelt-export".
std::string sanitizeName(std::string_view requested);

// Creates a new file for name in directory (mode 0644): name itself, else
// "stem (2).ext", "stem (3).ext" and so on, where ext runs from the last
// "." of the name. The file is created exclusively, so two saves of one
// name at once get different files; a candidate that fails for any reason
// other than existing ends the search. Gives the path and the open
// descriptor, which the caller closes.
struct createdFile {
  std::string path;
  int fd = -1;
};
base::Result<createdFile> uniquePath(const std::string& directory, const std::string& name);

}  // namespace quelt::server
