#include "core/startup.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"

namespace quelt::desktop {
namespace {

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// mkdir -p; true when every component exists as a directory afterwards.
bool make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (!make_dirs(parent, mode)) return false;
  }
  if (mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  auto v = env_value(name);
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> current_dir() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> executable_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string resolve_data_dir_from(const std::optional<std::string>& exe_path,
                                  const std::optional<std::string>& xdg_config_home,
                                  const std::optional<std::string>& home) {
  std::optional<std::string> exe_dir;
  if (exe_path) {
    size_t slash = exe_path->find_last_of('/');
    if (slash != std::string::npos) exe_dir = slash == 0 ? "/" : exe_path->substr(0, slash);
  }
  if (exe_dir) {
    std::string text = lossy_utf8(*exe_dir);
    for (char& c : text)
      if (c == '\\') c = '/';
    if (text.find("/Contents/MacOS") == std::string::npos) {
      std::string cand = join(*exe_dir, ".quelt");
      if (make_dirs(cand, 0700) || is_dir(cand)) {
        std::string probe = join(cand, ".probe");
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) {
          ::close(fd);
          ::unlink(probe.c_str());
          return cand;
        }
      }
    }
  }
  if (xdg_config_home && !xdg_config_home->empty()) return join(*xdg_config_home, "quelt");
  if (home && !home->empty()) return join(join(*home, ".config"), "quelt");
  if (exe_dir) return join(*exe_dir, ".quelt");
  return ".quelt";
}

std::string resolve_data_dir() {
  return resolve_data_dir_from(executable_path(), env_value("XDG_CONFIG_HOME"), env_value("HOME"));
}

std::string workspace_path_from(const std::optional<std::string>& ws,
                                const std::optional<std::string>& cwd) {
  std::string path;
  if (ws && !ws->empty() && is_valid_utf8(*ws)) {
    if (ws->front() == '/' || !cwd) path = *ws;
    else path = join(*cwd, *ws);
  } else if (cwd) {
    path = *cwd;
  }
  return lossy_utf8(path);
}

std::string workspace_path() {
  return workspace_path_from(env_value("QUELT_WORKSPACE"), current_dir());
}

}  // namespace quelt::desktop
