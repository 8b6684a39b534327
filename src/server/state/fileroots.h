// The file-system side of the workspace file routes: confining request
// paths to a file root, glob patterns for listings, the listing walk, and
// copying files and folders.
//
// Confinement is checked on the path as the kernel would resolve it: ".."
// is cleaned lexically below the root, and every symbolic link on the way is
// replaced by its target before the result is compared with the root's own
// resolved form, so a link inside the workspace that points elsewhere (a
// cloned repository's `x -> /home/u`) is refused with a clear message.
// The check alone would leave a race: a file or folder swapped for such a
// link between the check and the use. So every operation then works on
// descriptors: the root is opened once, and each file or parent folder is
// opened below it by the kernel (base::OpenBeneath), which refuses any step
// out of the root; the last part is created, renamed or removed relative to
// its parent's descriptor, and walks into folders never follow a link. A
// link that stays inside the root keeps working.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/beneath.h"
#include "base/error.h"

struct stat;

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
base::Result<std::string> ResolvePath(const std::string& abs, bool followLast = true);

// Whether path equals dir or lies below it (both cleaned, absolute).
bool PathWithin(const std::string& path, const std::string& dir);

// A request path confined to a root.
struct ConfinedPath {
  std::string path;      // resolved: the one shown in messages
  std::string realRoot;  // the root, resolved
  std::string rel;       // path below realRoot, "" for the root itself
  // A link in the last place is refused (base::kIsSymlink), never
  // followed, even to a file inside the root.
  bool noFollowLast = false;
  bool IsRoot() const { return rel.empty(); }
};

// Backslashes become "/", the path is cleaned below a leading "/" (so ".."
// never climbs above the root, and an absolute path names a place below the
// root), joined to the root and resolved; the result must lie inside the
// resolved root, or the error is "path escapes the file root". An empty path
// names the root itself.
base::Result<ConfinedPath> ConfineTo(const std::string& root, std::string_view rel, bool followLast = true);

// Whether the last element of a name has the extension ".sql", in any case.
bool ScriptsFileOK(std::string_view name);

// One anchored, case-insensitive pattern over a whole relative path:
// "**/" any number of leading directories, "**" any text, "*" any text
// without "/", "?" one character other than "/"; the rest literal. A glob
// that cannot be compiled matches nothing.
std::shared_ptr<const RE2> GlobToRegexp(std::string_view glob);
// The list split at ";", parts trimmed, a leading "./" dropped, empty parts
// skipped; the default list when nothing is left.
std::vector<std::shared_ptr<const RE2>> GlobsToRegexps(std::string_view list);

struct FileEntry {
  std::string Path;  // relative to the root, "/"-separated
  int64_t Size = 0;  // 0 for directories
  bool Dir = false;
};

struct FileListing {
  std::vector<FileEntry> files;
  bool truncated = false;
};

// Depth-first in byte order. Directories other than the root whose names
// begin with "." or are "node_modules" or "vendor" are skipped with their
// contents; other directories are always listed; files are listed when a
// pattern matches, until a matching file meets a full list (truncated).
// Linked directories are listed but not entered (no loops); linked files
// show their target's size; unreadable entries are left out.
FileListing ListFiles(const std::string& root, const std::vector<std::shared_ptr<const RE2>>& patterns,
                      size_t cap = kFileListCap);

// The descriptor side. Errors of a step that a link swapped in since the
// check would have carried out of the root have the message
// "path escapes the file root".

// The root's folder (O_PATH), opened by its resolved path.
base::Result<base::Fd> OpenRoot(const ConfinedPath& p);
// p opened below the root with flags.
base::Result<base::Fd> OpenBeneath(int rootfd, const ConfinedPath& p, int flags);
// The folder rel below the root (O_PATH); with create, missing folders on
// the way are made (mode 0755 less the umask), each inside its parent's
// descriptor.
base::Result<base::Fd> OpenDirBeneath(int rootfd, std::string_view rel, bool create, const std::string& what);

// The folder that holds p, opened below the root, and p's last name: what
// creating, renaming and removing act on.
struct ParentDir {
  base::Fd fd;
  std::string name;
  std::string what;  // the path, for messages
};
base::Result<ParentDir> OpenParent(int rootfd, const ConfinedPath& p, bool create);

// Copies one regular file (src, with its stat) to a new name (created
// exclusively): mode 0644, never wider than the source's own bits.
base::Status CopyOneFile(int src, const struct stat& st, const std::string& source, const ParentDir& to);
// Copies a folder recursively (links recreated as links, never followed),
// or one file through CopyOneFile. Directories get 0777 and files the
// source's permission bits, both less the umask. Stops at the first error
// and leaves what was copied.
base::Status CopyPath(int src, const struct stat& st, const std::string& source, const ParentDir& to);
// Removes the name, a folder with everything in it; a link is removed
// itself. A missing name is no error.
base::Status RemovePath(const ParentDir& d);

// Reads a whole regular file of at most max bytes. *tooLarge is set when it
// is bigger; *missing when it does not exist.
base::Result<std::string> ReadFileCapped(int rootfd, const ConfinedPath& p, int64_t max, bool* tooLarge,
                                         bool* missing);

// Writing to something that is not a regular file (a FIFO, a device node,
// a socket, a link): refused, with an error of this kind.
inline const base::Sentinel kNotRegularFile{"not a regular file"};

// Replaces the file's content: through a temporary file and a rename,
// keeping the mode of an existing file (0644 for a new one); a file with
// several hard links is rewritten in place so that the links stay one file.
// Only a regular file or a new name is written (kNotRegularFile otherwise).
base::Status WriteFileContent(const ParentDir& d, std::string_view content);

}  // namespace quelt::server
