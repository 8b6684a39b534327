// The two requests of the Linux pseudo-terminal multiplexer that have no
// portable spelling: the slave's number and the slave lock.
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

#include "term/pty.h"

namespace quelt::term {

namespace {

// Written out rather than taken from the headers: these are the kernel's
// ABI values on every Linux architecture we build for.
constexpr unsigned long kTIOCGPTN = 0x80045430;
constexpr unsigned long kTIOCSPTLCK = 0x40045431;

}  // namespace

base::Result<std::string> Ptsname(int masterFd) {
  uint32_t n = 0;
  if (::ioctl(masterFd, kTIOCGPTN, &n) != 0) return base::FailErrno("ioctl TIOCGPTN", errno);
  return "/dev/pts/" + std::to_string(n);
}

base::Status Unlockpt(int masterFd) {
  int32_t unlock = 0;
  if (::ioctl(masterFd, kTIOCSPTLCK, &unlock) != 0)
    return base::FailErrno("ioctl TIOCSPTLCK", errno);
  return {};
}

}  // namespace quelt::term
