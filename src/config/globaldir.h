// Where the global directory lives, and carrying an old settings file over
// when that choice moves.
#pragma once

#include <string>

namespace quelt::config {

struct GlobalDirChoice {
  std::string dir;
  bool fellBack = false;  // true when it is "quelt" in the user configuration directory
};

// ".quelt" beside the executable when that directory can be created and
// written (never inside a macOS application bundle), else "quelt" in the
// user configuration directory (fallen back). Without a configuration
// directory it stays ".quelt" beside the executable, or relative to the
// working directory when exeDir is empty. Creates no directory other than
// the one it probes beside the executable.
GlobalDirChoice ResolveGlobalDir(const std::string& exeDir);

// Whether the directory could be created (0700, with parents) and a file
// made and removed in it.
bool DirWritable(const std::string& dir);

// Copies oldPath to newPath once: nothing when either is empty, they are
// equal, or newPath exists (it is never replaced, even by a racing writer).
// Silent on every failure.
void AdoptLegacyGlobalSettings(const std::string& oldPath, const std::string& newPath);

// Removes the temporaries that saves cut short by a crash left, in the
// folders quelt itself replaces files in: the global directory's own files,
// its sessions/ and logs/ folders and the schema snapshot tree (not the
// scripts, which are the user's files). Returns how many went.
int SweepGlobalTemps(const std::string& globalDir);
// The same for a workspace's .quelt folder (its settings file): nothing
// below it, and nothing at all when .quelt is a link (said once in the
// log), so a cloned repository's `.quelt -> /elsewhere` is never swept.
int SweepLocalTemps(const std::string& localDir);

}  // namespace quelt::config
