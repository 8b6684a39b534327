// The file-system side of the workspace file routes: confining request
// paths to a file root, glob patterns for listings, the listing walk, and
// copying files and folders.
//
// Confinement is checked on the path as the kernel would resolve it: ".."
// is cleaned lexically below the root, and every symbolic link on the way is
// replaced by its target before the result is compared with the root's own
// resolved form. Callers then work on the resolved path, so a link inside
// the workspace that points elsewhere (a cloned repository's `x -> /home/u`)
// can never carry a read, write or delete outside the root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"

namespace quelt::server {

inline constexpr const char* kDefaultFileGlobs = "**/*.sql;**/*.env;**/*.env.*;**/*.json";
inline constexpr size_t kFileListCap = 2000;
inline constexpr int64_t kFileReadCap = 8 << 20;  // 8 MiB

inline constexpr const char* kEscapesRoot = "path escapes the file root";
inline constexpr const char* kScriptsSQLOnly = "scripts are SQL files; the name must end in .sql";
inline constexpr const char* kSchemaReadOnly = "the schema snapshot is read only; refresh it from the database instead";

// The path with every symbolic link on it replaced by its target (at most 40
// links), "." and ".." applied as the kernel would; a tail that does not
// exist yet is kept as it is written. With followLast false a link in the
// last place is kept itself (what rename and delete act on). abs must be
// absolute.
base::Result<std::string> resolvePath(const std::string& abs, bool followLast = true);

// Whether path equals dir or lies below it (both cleaned, absolute).
bool pathWithin(const std::string& path, const std::string& dir);

// A request path confined to a root.
struct ConfinedPath {
  std::string path;      // resolved: the one to operate on
  std::string realRoot;  // the root, resolved
  bool isRoot() const { return path == realRoot; }
};

// Backslashes become "/", the path is cleaned below a leading "/" (so ".."
// never climbs above the root, and an absolute path names a place below the
// root), joined to the root and resolved; the result must lie inside the
// resolved root, or the error is "path escapes the file root". An empty path
// names the root itself.
base::Result<ConfinedPath> confineTo(const std::string& root, std::string_view rel, bool followLast = true);

// Whether the last element of a name has the extension ".sql", in any case.
bool scriptsFileOK(std::string_view name);

// One anchored, case-insensitive pattern over a whole relative path:
// "**/" any number of leading directories, "**" any text, "*" any text
// without "/", "?" one character other than "/"; the rest literal. A glob
// that cannot be compiled matches nothing.
std::shared_ptr<const RE2> globToRegexp(std::string_view glob);
// The list split at ";", parts trimmed, a leading "./" dropped, empty parts
// skipped; the default list when nothing is left.
std::vector<std::shared_ptr<const RE2>> globsToRegexps(std::string_view list);

struct fileEntry {
  std::string Path;  // relative to the root, "/"-separated
  int64_t Size = 0;  // 0 for directories
  bool Dir = false;
};

struct FileListing {
  std::vector<fileEntry> files;
  bool truncated = false;
};

// Depth-first in byte order. Directories other than the root whose names
// begin with "." or are "node_modules" or "vendor" are skipped with their
// contents; other directories are always listed; files are listed when a
// pattern matches, until a matching file meets a full list (truncated).
// Linked directories are listed but not entered (no loops); linked files
// show their target's size; unreadable entries are left out.
FileListing listFiles(const std::string& root, const std::vector<std::shared_ptr<const RE2>>& patterns,
                      size_t cap = kFileListCap);

// Copies one regular file to a target that must not exist yet (created
// exclusively): mode 0644, never wider than the source's own bits.
base::Status copyOneFile(const std::string& source, const std::string& target);
// Copies a folder recursively (links recreated as links, never followed),
// or one file through copyOneFile. Directories get 0777 and files the
// source's permission bits, both less the umask. Stops at the first error
// and leaves what was copied.
base::Status copyPath(const std::string& source, const std::string& target);

// Reads a whole regular file of at most max bytes. *tooLarge is set when it
// is bigger; *missing when it does not exist.
base::Result<std::string> readFileCapped(const std::string& path, int64_t max, bool* tooLarge, bool* missing);

// Replaces the file's content: through a temporary file and a rename,
// keeping the mode of an existing file (0644 for a new one); a file with
// several hard links is rewritten in place so that the links stay one file.
base::Status writeFileContent(const std::string& path, std::string_view content);

}  // namespace quelt::server
