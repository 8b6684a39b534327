#include "config/globaldir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace quelt::config {
bool DirWritable(const std::string& dir) {
  if (!base::MakeDirs(dir, 0700)) return false;
  std::string probe = dir + "/.probe-" + base::RandomHex(8);
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::close(fd) == 0;
  return ::unlink(probe.c_str()) == 0 && ok;
}

GlobalDirChoice ResolveGlobalDir(const std::string& exeDir) {
  if (!exeDir.empty() && exeDir.find("/Contents/MacOS") == std::string::npos) {
    std::string candidate = exeDir + "/.quelt";
    if (DirWritable(candidate)) return {candidate, false};
  }
  auto cfg = base::UserConfigDir();
  if (!cfg) return {exeDir.empty() ? std::string(".quelt") : exeDir + "/.quelt", false};
  return {*cfg + "/quelt", true};
}

void AdoptLegacyGlobalSettings(const std::string& oldPath, const std::string& newPath) {
  if (oldPath.empty() || newPath.empty() || oldPath == newPath) return;
  struct stat st;
  if (::lstat(newPath.c_str(), &st) == 0 || errno != ENOENT) return;
  auto text = base::ReadFile(oldPath);
  if (!text) return;
  if (!base::MakeDirs(base::DirOf(newPath), 0700)) return;
  // Written whole under a private name first, then linked into place: link
  // never replaces, so a settings file that appeared meanwhile (another
  // process, the user) wins and a crash never leaves half a file.
  std::lock_guard fileLock(base::PathLock(newPath));  // the file's other writers
  std::string staged = newPath + ".adopt." + base::RandomHex(6);
  if (!base::WriteFileAtomic(staged, *text, 0644)) return;
  (void)::link(staged.c_str(), newPath.c_str());
  ::unlink(staged.c_str());
}

int SweepGlobalTemps(const std::string& globalDir) {
  // schema/<key>/current/<schema>/<kind>/ holds the deepest files a
  // snapshot refresh replaces.
  return base::RemoveStaleTempsIn(globalDir, {{"", 0}, {"sessions", 0}, {"logs", 0}, {"schema", 4}});
}

int SweepLocalTemps(const std::string& localDir) {
  bool link = false;
  int n = base::RemoveStaleTempsIn(localDir, {{"", 0}}, std::chrono::seconds(60), &link);
  if (link) base::WarnOnce(localDir + " is a symbolic link; not followed");
  return n;
}

}  // namespace quelt::config
