// The bounds on the connections the engine holds (ConnectionLimits in
// engine.h): the places of sessions and one-off connections, taken before a
// connect and given back when the connection closes, and a session's look
// at its server's own connection slots.
#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "db/session/engine.h"

namespace quelt::db {

namespace {

base::Error Refused(std::string message) {
  return base::Error::WithKind(base::kErrLimitReached, std::move(message));
}

// A give-back that runs its work once, however often it is called.
std::function<void()> Once(std::function<void()> fn) {
  // Copying a std::function copies its captures, so the flag sits behind a shared pointer that all
  // copies of the give-back share. The atomic exchange lets one call through even when two threads
  // make it at once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

}  // namespace

void Engine::SetLimitSource(std::function<ConnectionLimits()> fn) {
  // An empty fn is stored as a null pointer, which Limits reads as "use the default
  // ConnectionLimits"; calling an empty std::function would throw.
  auto next = fn ? std::make_shared<const std::function<ConnectionLimits()>>(std::move(fn)) : nullptr;
  std::lock_guard lk(limitsMu_);
  limitSource_ = std::move(next);
}

ConnectionLimits Engine::Limits() const {
  std::shared_ptr<const std::function<ConnectionLimits()>> src;
  {
    std::lock_guard lk(limitsMu_);
    // Only the pointer is copied under the lock. The source then runs without limitsMu_ held, and
    // one replaced meanwhile by SetLimitSource stays alive until this call is done with it.
    src = limitSource_;
  }
  ConnectionLimits lim = src ? (*src)() : ConnectionLimits{};
  // A bound below one would refuse everything; the total always leaves
  // sessions at least one place beside the one-off work's.
  lim.perConnection = std::max(lim.perConnection, 1);
  lim.total = std::max(lim.total, kRoomForOneOffs + 1);
  return lim;
}

HeldConnections Engine::Held() const {
  std::lock_guard lk(slots_->mu);
  return slots_->held;
}

int Engine::SessionsOf(const std::string& connectionId) const {
  std::lock_guard lk(slots_->mu);
  // Looks up with find, since operator[] would add a zero entry for an id that holds no session.
  auto it = slots_->perConnection.find(connectionId);
  return it == slots_->perConnection.end() ? 0 : it->second;
}

base::Result<std::function<void()>> Engine::TakeOneOffSlot() {
  // Read before slots_->mu is taken, so the limit source's code does not run under that lock.
  const ConnectionLimits lim = Limits();
  std::lock_guard lk(slots_->mu);
  HeldConnections& h = slots_->held;
  // One-off work may fill the whole total, including the room sessions cannot use. The test and
  // the increment share one lock, so two callers cannot both take the last place.
  if (h.sessions + h.oneOffs >= lim.total)
    return base::Fail(Refused(fmt::format(
        "too many database connections: Quelt holds {} ({} sessions of tabs and the schema browser, {} "
        "one-off), the most the setting connection.maxConnections allows ({}); wait for running reads and "
        "tool calls to end, or close some tabs to free them",
        h.sessions + h.oneOffs, h.sessions, h.oneOffs, lim.total)));
  ++h.oneOffs;
  return Once([slots = slots_] {
    std::lock_guard lk(slots->mu);
    --slots->held.oneOffs;
  });
}

base::Result<std::function<void()>> Engine::TakeSessionSlot(const std::string& connectionId,
                                                            const ConnectionLimits& lim) {
  std::lock_guard lk(slots_->mu);
  HeldConnections& h = slots_->held;
  // operator[] adds a zero entry for a new id; each refusal below erases it again, so the map
  // keeps only ids that hold sessions.
  const int mine = slots_->perConnection[connectionId];
  if (mine >= lim.perConnection) {
    if (mine == 0) slots_->perConnection.erase(connectionId);
    return base::Fail(Refused(fmt::format(
        "too many database sessions for this connection: {} are open, the most the setting "
        "connection.maxSessions allows ({}); close some of its tabs or disconnect it to free them",
        mine, lim.perConnection)));
  }
  // One-off connections count against this share too: with a total of kRoomForOneOffs + 5, a
  // session is refused once 5 connections of either kind are held.
  const int forSessions = lim.total - kRoomForOneOffs;
  if (h.sessions + h.oneOffs >= forSessions) {
    if (mine == 0) slots_->perConnection.erase(connectionId);
    return base::Fail(Refused(fmt::format(
        "too many database connections: Quelt holds {} ({} sessions of tabs and the schema browser, {} "
        "one-off), and sessions may use {} of the {} the setting connection.maxConnections allows; close "
        "some tabs or disconnect a connection to free them",
        h.sessions + h.oneOffs, h.sessions, h.oneOffs, forSessions, lim.total)));
  }
  ++h.sessions;
  ++slots_->perConnection[connectionId];
  return Once([slots = slots_, connectionId] {
    std::lock_guard lk(slots->mu);
    --slots->held.sessions;
    auto it = slots->perConnection.find(connectionId);
    // The entry goes with the id's last session, matching SessionsOf, which reads a missing id as
    // 0.
    if (it != slots->perConnection.end() && --it->second <= 0) slots->perConnection.erase(it);
  });
}

base::Status Engine::CheckServerRoom(const std::string& connectionId, int64_t maxConnections,
                                     int64_t reserved, int64_t inUse) const {
  const int64_t usable = std::max<int64_t>(maxConnections - reserved, 0);
  const int64_t mine = SessionsOf(connectionId);  // this one included
  // The asking session already has its place, hence mine - 1 in the message. With max_connections
  // 100 and 3 reserved, usable is 97 and half is 48: the 48th session passes, the 49th is refused.
  if (mine > usable / 2)
    return base::Fail(Refused(fmt::format(
        "too many database sessions for this connection: {} are open, half of the {} connections its "
        "server allows (max_connections {} less {} reserved); close some of its tabs or disconnect it to "
        "free them",
        mine - 1, usable, maxConnections, reserved)));
  // A tenth, but at least 2: of 97 usable, 9 stay free, so 88 in use passes and 89 is refused; of
  // 15 usable, 2 stay free.
  const int64_t keep = std::max<int64_t>(2, usable / 10);
  const int64_t free = usable - inUse;
  if (free < keep)
    return base::Fail(Refused(fmt::format(
        "another session would leave the database server {} of its {} connections free (max_connections "
        "{} less {} reserved), and Quelt leaves at least {} to its other clients; close some tabs, "
        "disconnect a connection or end other clients' sessions to free some",
        std::max<int64_t>(free, 0), usable, maxConnections, reserved, keep)));
  return {};
}

}  // namespace quelt::db
