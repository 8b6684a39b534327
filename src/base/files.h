// Whole-file replacement that a crash can never tear, and the small file
// helpers every package needs.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace quelt::base {

// Writes data to a unique temporary file beside path (path + ".tmp." + a
// random suffix), fsyncs it, renames it over path and fsyncs the directory.
// At any moment the target holds the old or the new content, never a mix.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// The same for the file name in the directory dirfd (AT_FDCWD: path is
// taken as it is); the temporary is created there without following links,
// so a file outside that directory is never written. what names the file
// in error texts.
Status WriteFileAtomicAt(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                         const std::string& what);

// The temporary name WriteFileAtomic uses for path: path + ".tmp." + 12
// lower-case hex digits.
std::string AtomicTempName(const std::string& path);
// Whether a file name (no directory) has exactly that form.
bool IsAtomicTempName(std::string_view name);

// Removes the temporaries that interrupted atomic writes left in dir and
// the folders below it: regular files whose names IsAtomicTempName accepts
// and that were last changed more than minAge ago (a live writer holds its
// file for milliseconds). Links are never followed; nothing else is
// touched. Returns how many were removed; a missing dir removes none.
//
// dir itself is opened without following a link in its place (its parents
// are followed), and every folder below it without following links, each
// relative to its parent's descriptor: a folder swapped for a link while the
// sweep runs is never entered.
int RemoveStaleTemps(const std::string& dir, std::chrono::seconds minAge = std::chrono::seconds(60));

// One folder a sweep covers: a path below the swept dir ("" for the dir
// itself, "a/b" for deeper ones) and how many levels below it are entered
// (0: that folder alone).
struct TempSweepFolder {
  std::string rel;
  int depth = 0;
};
// The sweep above over the listed folders only. A folder that is missing
// or a link is skipped. *rootIsLink (when given) tells a dir that was
// refused because a link stands in its place.
int RemoveStaleTempsIn(const std::string& dir, const std::vector<TempSweepFolder>& folders,
                       std::chrono::seconds minAge = std::chrono::seconds(60), bool* rootIsLink = nullptr);

// The in-process lock of one file path, shared by every writer of that file
// (for example two owners of the global settings.json). Never freed.
std::mutex& PathLock(const std::string& path);

// Writes all of data to fd, again after EINTR and short writes; the error
// is "write: <errno text>".
Status WriteAll(int fd, std::string_view data);

// The directory part of a path: "." without a slash, "/" for "/name".
std::string DirOf(const std::string& path);

// Reads a whole file. A missing file is an error whose errno is kept in *err.
Result<std::string> ReadFile(const std::string& path, int* err = nullptr);

// mkdir -p with the given mode for directories it creates.
Status MakeDirs(const std::string& path, mode_t mode);

// Cleaned absolute form of a path (no "." or ".." segments, no trailing '/').
std::string CleanPath(std::string_view path);
Result<std::string> AbsPath(std::string_view path);

// Home directory from HOME, else the account database; empty when unknown.
std::string HomeDir();
// XDG_CONFIG_HOME when set and absolute, else $HOME/.config; error when neither.
Result<std::string> UserConfigDir();

// Directory of the running executable; empty when it cannot be found.
std::string ExecutableDir();

// Writes "quelt: warning: " and the text to standard error, once per
// distinct text for the life of the process.
void WarnOnce(const std::string& text);

// Random bytes from the kernel's source, as lower-case hex.
std::string RandomHex(size_t bytes);

}  // namespace quelt::base
