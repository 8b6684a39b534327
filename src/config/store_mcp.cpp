// Heartbeat files of running `quelt mcp` processes: mcp-sessions/<pid>.json,
// written only by the process it describes, whose modification time is its
// heartbeat. No store lock: each process touches only its own file.
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/jsonfmt.h"
#include "config/store.h"

namespace quelt::config {
namespace json = boost::json;

namespace {
// A live process touches its file every 20 s.
constexpr int64_t kStaleSeconds = 75;
}  // namespace

base::Status Store::WriteMCPSession(int64_t pid, bool readOnly, const std::string& startedAt) {
  if (auto st = base::MakeDirs(dir_ + "/mcp-sessions", 0700); !st) return st;
  std::string p = MCPSessionPath(pid);
  std::string text = base::FormatJSON(MCPSessionToJSON(MCPSession{pid, readOnly, startedAt}));
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::FailErrno("open " + p, errno);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::FailErrno("write " + p, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::FailErrno("close " + p, errno);
  return {};
}

base::Status Store::TouchMCPSession(int64_t pid) {
  std::string p = MCPSessionPath(pid);
  if (::utimensat(AT_FDCWD, p.c_str(), nullptr, 0) != 0) return base::FailErrno("touch " + p, errno);
  return {};
}

void Store::RemoveMCPSession(int64_t pid) { ::unlink(MCPSessionPath(pid).c_str()); }

base::Result<std::vector<MCPSession>> Store::ActiveMCPSessions() {
  std::vector<MCPSession> out;
  std::string dir = dir_ + "/mcp-sessions";
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return base::FailErrno("open " + dir, errno);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    // Whole seconds, so a file touched 75 s ago still counts as live.
    int64_t age = now.tv_sec - st.st_mtim.tv_sec - (now.tv_nsec < st.st_mtim.tv_nsec ? 1 : 0);
    if (age > kStaleSeconds) {
      ::unlink(p.c_str());
      continue;
    }
    auto text = base::ReadFile(p);
    if (!text) continue;
    boost::system::error_code ec;
    json::value v = json::parse(*text, ec);
    if (ec) continue;
    auto rec = MCPSessionFromJSON(v);
    if (rec && v.is_object()) out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace quelt::config
