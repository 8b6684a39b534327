// Opening files below a directory descriptor so that no path, whatever of
// it is swapped for a link meanwhile, reaches a file outside that
// directory: the kernel resolves the path and refuses any step above it.
// The small platform layer of openat2(2) (Linux 5.6+), reached through
// syscall because older C libraries have no wrapper.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quelt::base {

// An owned descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// openat2(dirfd, rel, flags, mode) with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS: ".." and relative links may move about below
// dirfd, but a step above it, an absolute link or a /proc magic link fails
// with EXDEV (ELOOP for magic links). An empty rel opens dirfd's own
// directory. Returns the new descriptor (always close-on-exec) or -1 with
// errno set. Where the kernel has no openat2, every part of rel is opened
// without following links and ".." is refused (EXDEV): the callers hand in
// paths whose links are already resolved, so only a link swapped in since
// then is refused. A rel holding a NUL names no path the kernel can take
// and fails with EINVAL before anything is opened.
int OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// A folder or file that quelt refused because a symbolic link stands in
// its place.
inline const Sentinel kIsSymlink{"is a symbolic link"};

// The folder at path, opened (O_RDONLY) without following a link in its
// last place: a workspace's .quelt may come with a cloned repository, and
// `.quelt -> /elsewhere` must not send quelt's reads, writes or removals
// there. The folders above it are the user's choice and are followed. A
// link fails with kIsSymlink ("<path> is a symbolic link; not followed").
// With createMode non-zero a missing folder is made first (with that
// mode). *err receives the errno of a failure (ENOENT for a missing one).
Result<Fd> OpenOwnDir(const std::string& path, mode_t createMode = 0, int* err = nullptr);

}  // namespace quelt::base
