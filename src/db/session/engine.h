// The query engine's owner of every PostgreSQL connection of the process:
// the long-lived sessions of the browser (owner "tab" or "schema") and the
// one-off connections of catalogue reads, exports, snapshots and the AI
// tools. One Engine exists per process.
//
// Locks: the session map is split into shards by id, each with its own
// lock, so that the requests of different sessions do not wait on one
// another to find theirs. A shard's lock guards its part of the map only;
// it is held while Touch and the reaper read a session's control state
// (order: a shard, then the session's control lock; never two shards at
// once) and never while a session is closed or anything waits on the
// database.
//
// This is the engine as every layer sees it, libpq unnamed: the calls that
// hand out a connection (Dial, WithConn) are in conn.h, for the layers that
// speak libpq.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/session/run_record.h"
#include "db/session/session.h"

namespace quelt::db {

// The engine's shared SSH tunnels, one per connection id (tunnel/tunnel.h). What
// the engine calls: Acquire before every PostgreSQL connect of a connection
// with sshEnabled, and CloseAll at shutdown.
class Tunnels;

// RunRecord and RunObserver: run_record.h.

// Random 32 lower-case hex characters (16 bytes from the kernel's source):
// session ids and result ids. A failing random source ends the process.
std::string NewID();

// Hands the pages that freed memory left in the allocator's arenas back to
// the kernel (malloc_trim); called after a big result is done with, so that
// the peak of one big run does not stay in the process.
void ReleaseFreedMemory();

// The bounds on the PostgreSQL connections the engine holds, so that no
// client of Quelt can use up a database server's connections.
//   perConnection: the sessions (tabs, the schema browser) of one
//     connection id; besides it, a connection's sessions never exceed half
//     of what its server allows (max_connections less the reserved slots,
//     read from the server at each session's connect), and a session is not
//     opened when the server would be left with fewer than
//     max(2, a tenth of that) connections free for its other clients.
//   total: every connection the engine holds, sessions and one-off
//     connections (catalogue reads, snapshot checks, one-shot runs, agents'
//     tool calls) alike; sessions leave the last kRoomForOneOffs of it to
//     the one-off work, which is refused only past the whole.
// Past a bound the work is refused with an error of kind
// base::kErrLimitReached that says what is held and how to free it.
struct ConnectionLimits {
  // The defaults of the settings connection.maxSessions and
  // connection.maxConnections (config/appsettings.h).
  static constexpr int kDefaultPerConnection = 32;
  static constexpr int kDefaultTotal = 64;
  int perConnection = kDefaultPerConnection;
  int total = kDefaultTotal;
};
inline constexpr int kRoomForOneOffs = 4;

// What the engine holds now.
struct HeldConnections {
  int sessions = 0;  // registered, or connecting
  int oneOffs = 0;   // one-off connections open
};

struct CreatedSession {
  std::shared_ptr<Session> session;
  std::string serverVersion;
};

class Engine {
 public:
  // readOnly: every connection the engine opens starts with read-only
  // transactions, and the one-shot and plan paths run their text in the
  // executor's read-only rolled-back mode (exec/executor.h).
  explicit Engine(bool readOnly = false);
  ~Engine();  // CloseAll
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool ReadOnly() const { return readOnly_; }
  // Whether every connection opened from now on checks that this process
  // is still there while a statement runs (ConnectOptions::check_client);
  // read-only connections always do. `quelt mcp` turns it on: its agent may
  // kill it mid-statement.
  void SetChecksClients(bool on) { checksClients_ = on; }
  bool ChecksClients() const { return checksClients_; }

  // Connects, reads "select version()" and registers the session.
  base::Result<CreatedSession> CreateSession(const base::Context& ctx, const std::string& owner,
                                             const std::string& applicationName,
                                             const config::Connection& c);
  // The live session, or kErrSessionNotFound.
  base::Result<std::shared_ptr<db::Session>> Session(const std::string& id);
  // False when no such session; else removes and closes it.
  bool CloseSession(const std::string& id);
  void CloseSessionsFor(const std::string& connectionId);
  bool HasSession(const std::string& connectionId);
  // Keepalive: refreshes the live ids, gives the unknown ones in order.
  std::vector<std::string> Touch(const std::vector<std::string>& ids);
  // Starts the idle reaper; the returned stop function may be called any
  // number of times.
  std::function<void()> StartReaper(std::chrono::milliseconds idleLimit,
                                    std::chrono::milliseconds interval);
  // One reap at `now` (what each reaper tick does).
  void Reap(std::chrono::steady_clock::time_point now, std::chrono::milliseconds idleLimit);
  // Closes every session and every SSH tunnel.
  void CloseAll();

  // The observer of every run that a user or an agent asked for (a tab's
  // stream, a recorded one-shot query), whoever asked: its owner records
  // history and cloud records there, once per run. Set it before runs
  // start; an engine without one records nothing.
  void SetRunObserver(RunObserver fn);
  void RunEnded(const RunRecord& r) const;

  // Where the bounds come from (read at each session's create and each
  // one-off connect, so that a changed setting counts from the next one);
  // without a source, the defaults.
  void SetLimitSource(std::function<ConnectionLimits()> fn);
  ConnectionLimits Limits() const;
  HeldConnections Held() const;
  // The sessions of a connection id (connecting ones included).
  int SessionsOf(const std::string& connectionId) const;
  // A one-off connection's place under the total bound (conn.h's Dial takes
  // it before connecting): the function that gives it back, to be called
  // once, when the connection is closed. It may outlive the engine.
  base::Result<std::function<void()>> TakeOneOffSlot();
  // What a layer above keeps across the engine's one-off connections (what
  // their runs learnt of the servers), made by make on first use; the
  // keeper guards its own state.
  ConnKeep& OneOffKeep(const std::function<std::unique_ptr<ConnKeep>()>& make);

  // The shared SSH tunnels (tunnel/tunnel.h); null until the first SSH connection.
  Tunnels& SharedTunnels();

  // The connection test: connects on a tunnel of its own when SSH is on,
  // and gives the server's version (select version()). The engine's
  // one-shot query is the executor's: exec/query.h (Query).
  base::Result<std::string> Ping(const base::Context& ctx, const config::Connection& c);

 private:
  // What the engine holds, shared with the give-back functions of its
  // places, which may outlive the engine (a connection kept in a cache).
  struct Slots {
    std::mutex mu;  // guards held and perConnection
    HeldConnections held;
    std::map<std::string, int> perConnection;  // sessions by connection id
  };
  // A session's place under the bounds, taken before it connects: the
  // function that gives it back (once: at its close, or when its create
  // fails).
  base::Result<std::function<void()>> TakeSessionSlot(const std::string& connectionId,
                                                      const ConnectionLimits& lim);
  // After a session's connect: its server's own bounds (usable: what
  // max_connections leaves past the reserved slots; inUse: client backends
  // now, this one included). Refuses when they are passed.
  base::Status CheckServerRoom(const std::string& connectionId, int64_t maxConnections,
                               int64_t reserved, int64_t inUse) const;

  struct Shard {
    std::mutex mu;  // guards sessions
    std::map<std::string, std::shared_ptr<db::Session>> sessions;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(const std::string& id);

  const bool readOnly_;
  std::atomic<bool> checksClients_ = false;
  std::array<Shard, kShards> shards_;
  mutable std::mutex observerMu_;  // guards observer_
  std::shared_ptr<const RunObserver> observer_;
  mutable std::mutex limitsMu_;  // guards limitSource_
  std::shared_ptr<const std::function<ConnectionLimits()>> limitSource_;
  const std::shared_ptr<Slots> slots_;
  std::mutex oneOffMu_;  // guards the creation of oneOff_
  std::unique_ptr<ConnKeep> oneOff_;
  std::mutex tunnelsMu_;  // guards the creation of tunnels_
  std::unique_ptr<Tunnels> tunnels_;
};

}  // namespace quelt::db
