/*
 * Keeps one watched descriptor per thread in a thread-local, so no lock is needed. The owner sets
 * it, a wait reports on it, and the owner takes it back, which clears it.
 */
#include "base/idle_watch.h"

namespace quelt::base {

namespace {

struct IdleWatch {
  const void* owner = nullptr;
  uint64_t mark = 0;
  int fd = -1;
  bool quiet = false;
};
thread_local IdleWatch tlIdle;

}  // namespace

// Replaces an earlier watch and starts it as not yet seen quiet.
void SetIdleWatch(const void* owner, uint64_t mark, int fd) { tlIdle = IdleWatch{owner, mark, fd, false}; }

int IdleWatchFd() { return tlIdle.owner ? tlIdle.fd : -1; }

void SawIdleWatch(bool quiet) {
  if (quiet)
    tlIdle.quiet = true;
  else
    tlIdle = IdleWatch{};
}

bool TakeQuietIdleWatch(const void* owner, uint64_t mark) {
  bool quiet = owner && tlIdle.owner == owner && tlIdle.mark == mark && tlIdle.quiet;
  tlIdle = IdleWatch{};
  return quiet;
}

}  // namespace quelt::base
