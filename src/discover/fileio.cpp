// Reading workspace files without trusting them: a committed symbolic link
// to /dev/tty, a FIFO or a device must never block the scan, so only regular
// files are opened and read, and the open itself cannot block.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "discover/scan.h"

namespace quelt::discover {

std::string JoinPath(const std::string& root, const std::string& rel) {
  if (root.empty() || root.back() == '/') return root + rel;
  return root + "/" + rel;
}

bool ReadCappedAbs(const std::string& path, std::string& out) {
  out.clear();
  // Look before opening: opening some devices has effects of its own.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  // The path may have been swapped between the two calls; check what was opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  size_t want = kMaxFileBytes;
  if (st.st_size >= 0 && static_cast<size_t>(st.st_size) < want) want = static_cast<size_t>(st.st_size);
  out.resize(want);
  size_t got = 0;
  while (got < kMaxFileBytes) {
    if (got == out.size()) out.resize(std::min(kMaxFileBytes, out.size() + 65536));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.clear();
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return true;
}

bool ReadCapped(const std::string& root, const std::string& rel, std::string& out) {
  return ReadCappedAbs(JoinPath(root, rel), out);
}

bool StatFile(const std::string& root, const std::string& rel) {
  struct stat st;
  return ::stat(JoinPath(root, rel).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::optional<std::string> ReadWorkspaceSecret(const std::string& root, const std::string& fromRel,
                                               std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string full;
  if (path.front() == '/') {
    full = std::string(path);
  } else {
    size_t slash = fromRel.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : fromRel.substr(0, slash + 1);
    full = JoinPath(root, dir + std::string(path));
  }
  auto realRoot = RealPath(root);
  auto realFile = RealPath(full);
  if (!realRoot || !realFile) return std::nullopt;
  std::string prefix = *realRoot == "/" ? "/" : *realRoot + "/";
  if (!realFile->starts_with(prefix)) return std::nullopt;
  struct stat st;
  if (::stat(realFile->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > kMaxFileBytes)
    return std::nullopt;
  std::string text;
  if (!ReadCappedAbs(*realFile, text)) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace quelt::discover
