#include "base/beneath.h"

#include <fcntl.h>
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
// a link, never up.
int OpenByParts(int dirfd, std::string_view rel, int flags, mode_t mode) {
  auto parts = Parts(rel);
  for (auto p : parts) {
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

}  // namespace quelt::base
