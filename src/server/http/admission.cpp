/*
 * Limits how many sockets the HTTP server holds and accepts new ones. ConnAdmission counts a slot
 * as pending or admitted, and keeps idle_ and pending_ ordered by time so that the oldest is
 * evicted first. Start sets the limits and so comes first; MakeRoomLocked belongs before
 * TakeLocked, which counts a slot without checking for room. The Locked methods take no lock
 * themselves; the caller must hold it.
 */
#include "server/http/admission.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace quelt::server {
namespace {

bool TemporaryAcceptError(int e) {
  switch (e) {
    case EINTR: case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

// If raising the soft limit fails, the old one is returned, so the result is what the process
// really has.
size_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<size_t>::max() : static_cast<size_t>(rl.rlim_cur);
}

void ConnAdmission::Start(const HTTPServerOptions& opts) {
  maxPending_ = opts.maxPending;
  evictIdleAfter_ = opts.evictIdleAfter;
  size_t limit = RaiseOpenFileLimit();
  if (opts.maxConnections) {
    maxConns_ = opts.maxConnections;
  } else {
    // Each connection may bring a database session's socket and a spill
    // file along; keep room for those and the process's own.
    size_t room = limit > 256 ? (limit - 128) / 3 : 64;
    // A limit of 1024 gives (1024 - 128) / 3 = 298 connections; 65536 gives 21802, cut to 4096.
    maxConns_ = std::clamp<size_t>(room, 64, 4096);
  }
}

// Each index entry is erased before its time is reset, as the time is part of the key. The evicted
// flag keeps a second call from lowering the count again.
void ConnAdmission::ForgetLocked(Slot& c) {
  if (c.idleSince) idle_.erase({*c.idleSince, c.id});
  c.idleSince.reset();
  if (c.pendingSince) pending_.erase({*c.pendingSince, c.id});
  c.pendingSince.reset();
  if (!c.evicted) --(c.admitted ? admittedCount_ : pendingCount_);
  c.evicted = true;
}

// The socket is shut down but not closed, so its descriptor number cannot be reused while its
// owner still holds it.
void ConnAdmission::EvictLocked(Slot& c) {
  ForgetLocked(c);
  ::shutdown(c.fd, SHUT_RDWR);
}

bool ConnAdmission::EvictIdleLocked(Clock::time_point now) {
  // The first entry has been idle longest; if it is too young to go, so are the rest.
  if (idle_.empty() || idle_.begin()->first.first + evictIdleAfter_ > now) return false;
  EvictLocked(*idle_.begin()->second);
  return true;
}

bool ConnAdmission::MakeRoomLocked(Clock::time_point now) {
  if (maxPending_ == 0) return admittedCount_ < maxConns_ || EvictIdleLocked(now);
  if (pendingCount_ < maxPending_) return true;
  // The oldest connection still sending its first header goes; one whose
  // request is being answered stays.
  for (const auto& [key, c] : pending_) {
    if (c->handling) continue;
    // This erases the loop's current entry from pending_, so the loop must not continue.
    EvictLocked(*c);
    return true;
  }
  return false;
}

void ConnAdmission::TakeLocked(Slot& c, Clock::time_point now) {
  c.admitted = maxPending_ == 0;
  ++(c.admitted ? admittedCount_ : pendingCount_);
  if (!c.admitted) {
    c.pendingSince = now;
    pending_.emplace(std::pair{now, c.id}, &c);
  }
}

bool ConnAdmission::AdmitLocked(Slot& c) {
  if (c.admitted) return true;
  if (c.evicted) return false;
  // A successful eviction lowers admittedCount_ by one, so the increment below stays within
  // maxConns_.
  if (admittedCount_ >= maxConns_ && !EvictIdleLocked(Clock::now())) return false;
  --pendingCount_;
  ++admittedCount_;
  c.admitted = true;
  if (c.pendingSince) pending_.erase({*c.pendingSince, c.id});
  c.pendingSince.reset();
  return true;
}

// The slot must not be idle already: a second call would overwrite idleSince and strand the first
// entry in idle_.
void ConnAdmission::IdleLocked(Slot& c, Clock::time_point since) {
  c.idleSince = since;
  idle_.emplace(std::pair{since, c.id}, &c);
}

void ConnAdmission::BusyLocked(Slot& c) {
  if (c.idleSince) idle_.erase({*c.idleSince, c.id});
  c.idleSince.reset();
}

Acceptor::Accepted Acceptor::Next(int listenFd) {
  Accepted a;
  socklen_t len = sizeof a.peer;
  a.fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a.peer), &len,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (a.fd >= 0) {
    backoffMs_ = 0;
    a.outcome = Outcome::Socket;
    return a;
  }
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) {
    a.outcome = Outcome::Drained;
  } else if (!TemporaryAcceptError(e)) {
    a.outcome = Outcome::Failed;
    a.error = e;
  } else if (e == EINTR || e == ECONNABORTED) {
    a.outcome = Outcome::Retry;
  } else {
    // Out of descriptors or memory: stop accepting for a little while, as
    // the condition is usually brief.
    backoffMs_ = backoffMs_ == 0 ? 5 : std::min(backoffMs_ * 2, 1000);
    // Failures in a row pause for 5, 10, 20 and so on up to 640, then 1000 ms; an accepted socket
    // resets this.
    pausedUntil_ = Clock::now() + std::chrono::milliseconds(backoffMs_);
    a.outcome = Outcome::Paused;
  }
  return a;
}

void AnswerAndCloseNow(int fd, std::string_view answer) {
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char tmp[16384];
  // Closing a TCP socket with unread input can reset the connection and lose the answer, so up to
  // four reads drain what has already arrived, without waiting.
  for (int i = 0; i < 4 && ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

}  // namespace quelt::server
