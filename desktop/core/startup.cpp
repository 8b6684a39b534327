/*
 * Works out where the shell keeps its data and which workspace path it uses. ResolveDataDir and
 * WorkspacePath read the environment and process state, then pass the values to their From
 * variants, which hold the decisions and take them as plain arguments. Choosing the data directory
 * touches the disk: it may create the directory beside the executable, and it writes and removes a
 * probe file there.
 */
#include "core/startup.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.h"

namespace quelt::desktop {
namespace {

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// mkdir -p; true when every component exists as a directory afterwards.
bool MakeDirs(const std::string& path, mode_t mode) {
  // The empty path ends in failure; an existing path succeeds only if it is a directory. Missing
  // parents are made first, by recursion, with the same mode.
  if (path.empty()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (!MakeDirs(parent, mode)) return false;
  }
  if (mkdir(path.c_str(), mode) == 0) return true;
  // Another process may have created the directory since the first stat, which still counts as
  // success.
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> EnvValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> CurrentDir() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string ResolveDataDirFrom(const std::optional<std::string>& exePath,
                                  const std::optional<std::string>& xdgConfigHome,
                                  const std::optional<std::string>& home) {
  std::optional<std::string> exeDir;
  if (exePath) {
    size_t slash = exePath->find_last_of('/');
    // For an executable directly under the root the directory is "/", not the empty text.
    if (slash != std::string::npos) exeDir = slash == 0 ? "/" : exePath->substr(0, slash);
  }
  if (exeDir) {
    std::string text = base::ValidUTF8(*exeDir);
    for (char& c : text)
      if (c == '\\') c = '/';
    if (text.find("/Contents/MacOS") == std::string::npos) {
      std::string cand = Join(*exeDir, ".quelt");
      if (MakeDirs(cand, 0700) || IsDir(cand)) {
        std::string probe = Join(cand, ".probe");
        // A directory can exist and still refuse writes, so creating a file is the real test.
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) {
          ::close(fd);
          ::unlink(probe.c_str());
          return cand;
        }
      }
    }
  }
  // The fallback directories are only named here, not created or tested.
  if (xdgConfigHome && !xdgConfigHome->empty()) return Join(*xdgConfigHome, "quelt");
  if (home && !home->empty()) return Join(Join(*home, ".config"), "quelt");
  if (exeDir) return Join(*exeDir, ".quelt");
  return ".quelt";
}

std::string ResolveDataDir() {
  return ResolveDataDirFrom(ExecutablePath(), EnvValue("XDG_CONFIG_HOME"), EnvValue("HOME"));
}

std::string WorkspacePathFrom(const std::optional<std::string>& ws,
                                const std::optional<std::string>& cwd) {
  std::string path;
  if (ws && !ws->empty() && base::IsValidUTF8(*ws)) {
    // With no working directory to join onto, a relative workspace is kept as it is.
    if (ws->front() == '/' || !cwd) path = *ws;
    else path = Join(*cwd, *ws);
  } else if (cwd) {
    path = *cwd;
  }
  return base::ValidUTF8(path);
}

std::string WorkspacePath() {
  return WorkspacePathFrom(EnvValue("QUELT_WORKSPACE"), CurrentDir());
}

}  // namespace quelt::desktop
