#include "base/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace quelt::base {

namespace {

// The kernel's ABI, written out for C libraries and headers that predate
// openat2: the syscall number is the same on every architecture.
#ifndef SYS_openat2
constexpr long kSysOpenat2 = 437;
#else
constexpr long kSysOpenat2 = SYS_openat2;
#endif
struct OpenHow {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
constexpr uint64_t kResolveNoMagiclinks = 0x02;
constexpr uint64_t kResolveBeneath = 0x08;

std::vector<std::string_view> Parts(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

// The walk for kernels without openat2: one part at a time, never through
// a link, never up. Each part goes to the kernel as a C string, so a part
// holding a NUL would be cut short there ("..\0x" would open ".."): it is
// refused before anything is opened.
int OpenByParts(int dirfd, std::string_view rel, int flags, mode_t mode) {
  auto parts = Parts(rel);
  for (auto p : parts) {
    if (p.find('\0') != std::string_view::npos) {
      errno = EINVAL;
      return -1;
    }
    if (p == "..") {
      errno = EXDEV;
      return -1;
    }
  }
  if (parts.empty()) return ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
  Fd cur;
  int at = dirfd;
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    std::string name(parts[k]);
    int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    cur.Reset(fd);
    at = fd;
  }
  std::string last(parts.back());
  return ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  // The kernel would read the path only up to a NUL: another path.
  if (rel.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  std::string path(rel.empty() ? std::string_view(".") : rel);
  OpenHow how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = kResolveBeneath | kResolveNoMagiclinks;
  long fd;
  do fd = ::syscall(kSysOpenat2, dirfd, path.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) return static_cast<int>(fd);
  // ENOSYS: an older kernel; EPERM: a sandbox that filters unknown calls.
  if (errno != ENOSYS && errno != EPERM) return -1;
  return OpenByParts(dirfd, rel, flags, mode);
}

Result<Fd> OpenOwnDir(const std::string& path, mode_t createMode, int* err) {
  int dummy = 0;
  int& e = err ? *err : dummy;
  e = 0;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string parentPath = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    e = EINVAL;
    return Failf("open {}: not a folder name", path);
  }
  Fd parent(::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    e = errno;
    return FailErrno("open " + parentPath, e);
  }
  if (createMode != 0 && ::mkdirat(parent.Get(), name.c_str(), createMode) != 0 && errno != EEXIST) {
    e = errno;
    return FailErrno("mkdir " + path, e);
  }
  Fd dir(::openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir) return dir;
  e = errno;
  struct stat st;
  if ((e == ELOOP || e == ENOTDIR) && ::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    e = ELOOP;
    return Fail(Error::WithKind(kIsSymlink, path + " is a symbolic link; not followed"));
  }
  return FailErrno("open " + path, e);
}

}  // namespace quelt::base
