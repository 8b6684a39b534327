// Which connections the HTTP server (http_server.h) holds, and the taking of
// new ones on its event loop: sockets and counts only, no HTTP.
//
// A connection counts against the bound of connections once it is admitted:
// from its start when there is no access check (no pending budget), else
// once a request on it passed the check (Request::admit); before that it
// counts against the pending budget. At the bound, the connection idle for
// the longest makes room for a new or an admitted one when it has been idle
// for evictIdleAfter; past the pending budget, a new connection closes the
// oldest pending one that is still sending its first header. A connection
// closed to make room has its socket shut, so that its owner, woken by that,
// closes it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "server/http/http_server.h"

namespace quelt::server {

using Clock = std::chrono::steady_clock;

// The budgets of the connections a server holds. Not thread-safe: the
// calls named ...Locked are made under the lock of the server that holds
// the connections, and Start before serving begins.
class ConnAdmission {
 public:
  // What admission keeps of a connection (the server's connections are made
  // of it); changed under the server's lock.
  struct Slot {
    uint64_t id = 0;
    int fd = -1;
    // A worker has the connection: its request is being answered.
    bool handling = false;
    // A request on it passed the access check, so it counts against the
    // bound rather than the pending budget; closed to make room (its count
    // given back already, its owner closes it); idle between requests since
    // then (its entry in the idle order); pending since it was taken (its
    // entry in the pending order).
    bool admitted = false;
    bool evicted = false;
    std::optional<Clock::time_point> idleSince;
    std::optional<Clock::time_point> pendingSince;
  };

  // Sets the bounds as serving starts: opts.maxConnections, or when 0 as
  // many as the descriptor limit (raised to the hard one) leaves room for;
  // the pending budget opts.maxPending, and opts.evictIdleAfter.
  void Start(const HTTPServerOptions& opts);
  // Whether connections wait for the access check (there is a pending
  // budget).
  bool Checked() const { return maxPending_ != 0; }

  // Whether a new connection may be taken, making room when it can.
  bool MakeRoomLocked(Clock::time_point now);
  // Counts a new connection taken at `now`: admitted when there is no access
  // check, else pending.
  void TakeLocked(Slot& c, Clock::time_point now);
  // The access check passed a request on the connection: from now on it
  // counts as the user's. False when it was closed to make room, or no room
  // can be made for it.
  bool AdmitLocked(Slot& c);
  // Gives back the connection's place in the counts and the orders, once.
  void ForgetLocked(Slot& c);

  // The connection is idle between requests since `since`; busy again.
  void IdleLocked(Slot& c, Clock::time_point since);
  void BusyLocked(Slot& c);
  // When the connection idle for the longest became idle; none when none is.
  std::optional<Clock::time_point> OldestIdleLocked() const {
    if (idle_.empty()) return std::nullopt;
    return idle_.begin()->first.first;
  }
  // Calls f(since, slot) for the idle connections, oldest first, while it
  // gives true.
  template <typename F>
  void EachIdleLocked(F f) const {
    for (const auto& [key, slot] : idle_)
      if (!f(key.first, *slot)) break;
  }

 private:
  using Order = std::map<std::pair<Clock::time_point, uint64_t>, Slot*>;

  // Ends a connection to make room: forgotten, its socket shut.
  void EvictLocked(Slot& c);
  // Closes the connection idle for the longest when it has been idle for
  // evictIdleAfter; false when there is none such.
  bool EvictIdleLocked(Clock::time_point now);

  size_t maxConns_ = 1024;
  size_t maxPending_ = 0;
  std::chrono::milliseconds evictIdleAfter_{5000};
  // The connections counted against the bound and against the pending
  // budget (evicted ones in neither); the idle ones and the pending ones,
  // oldest first.
  size_t admittedCount_ = 0, pendingCount_ = 0;
  Order idle_, pending_;
};

// Takes connections from a listening socket on the event loop, and backs
// off for a while when the process is out of descriptors or memory.
class Acceptor {
 public:
  enum class Outcome {
    Socket,   // fd and peer are set
    Drained,  // none is waiting
    Retry,    // interrupted, or a connection aborted before it was taken
    Paused,   // out of descriptors or memory: stop watching the listener until PausedUntil
    Failed,   // any other error (error holds errno)
  };
  struct Accepted {
    Outcome outcome = Outcome::Drained;
    int fd = -1;
    sockaddr_storage peer{};
    int error = 0;
  };
  // Accepts the next connection waiting on the non-blocking listenFd
  // (non-blocking and close-on-exec itself).
  Accepted Next(int listenFd);
  // The end of the pause, while accepting is paused; Resume ends it.
  const std::optional<Clock::time_point>& PausedUntil() const { return pausedUntil_; }
  void Resume() { pausedUntil_.reset(); }

 private:
  std::optional<Clock::time_point> pausedUntil_;
  int backoffMs_ = 0;
};

// An answer from the loop itself, which must never wait: what fits in the
// socket now is sent, what the client sent already is read away (so that
// closing does not reset the connection before it reads the answer), and
// the socket is closed.
void AnswerAndCloseNow(int fd, std::string_view answer);

}  // namespace quelt::server
