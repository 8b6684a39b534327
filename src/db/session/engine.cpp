#include "db/session/engine.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <malloc.h>

#include "base/files.h"
#include "db/pg/io.h"
#include "db/session/conn.h"
#include "db/tunnel/tunnel.h"

namespace quelt::db {

std::string NewID() { return base::RandomHex(16); }

namespace {

// The allocator under a server that runs a thread per request and per
// session. glibc gives a thread that meets a busy arena one of its own, up to
// eight per core: that limit is left as it is, since threads that share an
// arena wait on its lock (with a cap of four arenas, 50-200 busy threads
// spent more time waiting there than anywhere else, for no less memory). What
// the arenas keep of a big run is handed back when it ends
// (ReleaseFreedMemory trims every arena). A 1 MiB top pad keeps the heap from
// growing and shrinking by a page again and again under many small
// allocations and frees.
void TuneAllocator() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_TOP_PAD, 1 << 20); });
}

}  // namespace

void ReleaseFreedMemory() { malloc_trim(0); }

Engine::Engine(bool readOnly) : readOnly_(readOnly), slots_(std::make_shared<Slots>()) {
  TuneAllocator();
}

Engine::~Engine() { CloseAll(); }

Tunnels& Engine::SharedTunnels() {
  std::lock_guard lk(tunnelsMu_);
  if (!tunnels_) tunnels_ = std::make_unique<Tunnels>();
  return *tunnels_;
}

base::Result<Dialed> Dial(Engine& engine, const base::Context& ctx, const config::Connection& c,
                          const ConnectOptions& o, DialFor kind) {
  // A NUL would cut the value where it reaches libpq or the SSH client
  // (a record saved before such values were refused, or a discovered one).
  if (auto st = config::CheckConnectionText(c); !st) return std::unexpected(st.error());
  std::function<void()> giveSlot = [] {};
  if (kind == DialFor::OneOff) {
    auto slot = engine.TakeOneOffSlot();
    if (!slot) return std::unexpected(slot.error());
    giveSlot = std::move(*slot);
  }
  ConnectOptions opts = o;
  std::function<void()> giveBack;
  std::function<std::string()> streamError;
  if (c.SSHEnabled) {
    auto lease = engine.SharedTunnels().Acquire(c, ctx);
    if (!lease) {
      giveSlot();
      return std::unexpected(lease.error());
    }
    opts.forward_port = lease->port;
    giveBack = lease->release;
    streamError = lease->streamError;
  }
  auto conn = ConnectPg(ctx, c, opts);
  if (!conn) {
    base::Error err = conn.error();
    if (streamError) err = WithStreamCause(err, streamError());
    if (giveBack) giveBack();
    giveSlot();
    return std::unexpected(err);
  }
  Dialed d;
  d.conn = std::move(*conn);
  // Called after the connection is closed (reset), so that the place is
  // free only once the server's backend is on its way out.
  d.release = [giveBack, giveSlot] {
    if (giveBack) giveBack();
    giveSlot();
  };
  return d;
}

void Engine::SetRunObserver(RunObserver fn) {
  auto next = fn ? std::make_shared<const RunObserver>(std::move(fn)) : nullptr;
  std::lock_guard lk(observerMu_);
  observer_ = std::move(next);
}

void Engine::RunEnded(const RunRecord& r) const {
  std::shared_ptr<const RunObserver> o;
  {
    std::lock_guard lk(observerMu_);
    o = observer_;
  }
  if (o) (*o)(r);
}

ConnKeep& Engine::OneOffKeep(const std::function<std::unique_ptr<ConnKeep>()>& make) {
  std::lock_guard lk(oneOffMu_);
  if (!oneOff_) oneOff_ = make();
  return *oneOff_;
}

base::Status WithConn(Engine& engine, const base::Context& ctx, const config::Connection& c,
                      const ConnFn& fn) {
  ConnectOptions o;
  o.read_only = engine.ReadOnly() || c.ReadOnly;
  o.check_client = o.read_only || engine.ChecksClients();
  auto d = Dial(engine, ctx, c, o);
  if (!d) return std::unexpected(d.error());
  base::Status st = fn(ctx, *d->conn);
  PGconn* raw = d->conn->Raw();
  if (raw && PQstatus(raw) == CONNECTION_OK && PQtransactionStatus(raw) == PQTRANS_ACTIVE)
    SendCancel(raw);  // the function left a statement running
  d->conn.reset();
  d->release();
  return st;
}

namespace {

// The version text, and what the server allows and holds of client
// connections, in the one round trip of a session's connect: the version,
// max_connections, superuser_reserved_connections, reserved_connections
// (null before PostgreSQL 16) and the client backends. Client backends of
// other roles that this one may not see in full show without their type;
// those attached to a database are counted too (at most the autovacuum
// workers too many), so that the count errs on the safe side. It runs under
// the user's own search_path: every name and operator is pg_catalog's.
constexpr const char* kVersionAndRoom =
    "select pg_catalog.version(), pg_catalog.current_setting('max_connections'),"
    " pg_catalog.current_setting('superuser_reserved_connections'),"
    " pg_catalog.current_setting('reserved_connections', true),"
    " (select pg_catalog.count(*) from pg_catalog.pg_stat_activity a"
    "  where a.backend_type operator(pg_catalog.=) 'client backend'"
    "   or (a.backend_type is null and a.datid is not null))";
// Servers before 10 have no backend_type: every row counts.
constexpr const char* kVersionAndRoomBefore10 =
    "select pg_catalog.version(), pg_catalog.current_setting('max_connections'),"
    " pg_catalog.current_setting('superuser_reserved_connections'), null,"
    " (select pg_catalog.count(*) from pg_catalog.pg_stat_activity)";

int64_t Number(const PGresult* r, int col) {
  return PQgetisnull(r, 0, col) ? 0 : std::strtoll(PQgetvalue(r, 0, col), nullptr, 10);
}

}  // namespace

base::Result<CreatedSession> Engine::CreateSession(const base::Context& ctx, const std::string& owner,
                                                   const std::string& applicationName,
                                                   const config::Connection& c) {
  auto slot = TakeSessionSlot(c.ID, Limits());
  if (!slot) return std::unexpected(slot.error());
  auto s = std::make_shared<db::Session>(this, NewID(), owner, applicationName, c);
  std::string version;
  {
    std::lock_guard ex(s->execMu_);
    auto fail = [&](base::Error e) -> base::Result<CreatedSession> {
      s->closed_ = true;
      s->conn_.reset();
      if (s->release_) std::exchange(s->release_, nullptr)();
      (*slot)();
      return std::unexpected(std::move(e));
    };
    if (auto st = s->ReconnectLocked(ctx); !st) return fail(st.error());
    auto r = Exec(ctx, *s->conn_,
                  PQserverVersion(*s->conn_) >= 100000 ? kVersionAndRoom : kVersionAndRoomBefore10);
    if (!r || PQntuples(r->get()) != 1 || PQnfields(r->get()) != 5)
      return fail(r ? base::Error("select version(): no result") : r.error());
    version = PQgetvalue(r->get(), 0, 0);
    const PGresult* room = r->get();
    if (auto st = CheckServerRoom(c.ID, Number(room, 1), Number(room, 2) + Number(room, 3), Number(room, 4)); !st)
      return fail(st.error());
    s->giveSlot_ = std::move(*slot);
  }
  {
    Shard& sh = ShardOf(s->ID);
    std::lock_guard lk(sh.mu);
    sh.sessions[s->ID] = s;
  }
  return CreatedSession{s, version};
}

Engine::Shard& Engine::ShardOf(const std::string& id) {
  return shards_[std::hash<std::string>{}(id) % kShards];
}

base::Result<std::shared_ptr<db::Session>> Engine::Session(const std::string& id) {
  Shard& sh = ShardOf(id);
  std::lock_guard lk(sh.mu);
  auto it = sh.sessions.find(id);
  if (it == sh.sessions.end()) return base::Fail(kErrSessionNotFound);
  return it->second;
}

bool Engine::CloseSession(const std::string& id) {
  std::shared_ptr<db::Session> s;
  {
    Shard& sh = ShardOf(id);
    std::lock_guard lk(sh.mu);
    auto it = sh.sessions.find(id);
    if (it == sh.sessions.end()) return false;
    s = std::move(it->second);
    sh.sessions.erase(it);
  }
  s->Close();
  return true;
}

void Engine::CloseSessionsFor(const std::string& connectionId) {
  std::vector<std::shared_ptr<db::Session>> doomed;
  for (Shard& sh : shards_) {
    std::lock_guard lk(sh.mu);
    for (auto it = sh.sessions.begin(); it != sh.sessions.end();) {
      if (it->second->Conn.ID == connectionId) {
        doomed.push_back(std::move(it->second));
        it = sh.sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : doomed) s->Close();
}

bool Engine::HasSession(const std::string& connectionId) {
  for (Shard& sh : shards_) {
    std::lock_guard lk(sh.mu);
    for (const auto& [id, s] : sh.sessions)
      if (s->Conn.ID == connectionId) return true;
  }
  return false;
}

std::vector<std::string> Engine::Touch(const std::vector<std::string>& ids) {
  std::vector<std::string> dead;
  for (const auto& id : ids) {
    Shard& sh = ShardOf(id);
    std::lock_guard lk(sh.mu);
    auto it = sh.sessions.find(id);
    if (it == sh.sessions.end())
      dead.push_back(id);
    else
      it->second->TouchNow();
  }
  return dead;
}

void Engine::Reap(std::chrono::steady_clock::time_point now, std::chrono::milliseconds idleLimit) {
  std::vector<std::shared_ptr<db::Session>> doomed;
  for (Shard& sh : shards_) {
    std::lock_guard lk(sh.mu);
    for (auto it = sh.sessions.begin(); it != sh.sessions.end();) {
      bool reap;
      {
        std::lock_guard ctl(it->second->ctlMu_);
        reap = !it->second->busy_ && now - it->second->lastUsed_ > idleLimit;
      }
      if (reap) {
        doomed.push_back(std::move(it->second));
        it = sh.sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : doomed) s->Close();
}

std::function<void()> Engine::StartReaper(std::chrono::milliseconds idleLimit,
                                          std::chrono::milliseconds interval) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::once_flag joined;
    std::thread thread;
  };
  auto st = std::make_shared<State>();
  st->thread = std::thread([this, st, idleLimit, interval] {
    std::unique_lock lk(st->mu);
    for (;;) {
      if (st->cv.wait_for(lk, interval, [&] { return st->stop; })) return;
      lk.unlock();
      Reap(std::chrono::steady_clock::now(), idleLimit);
      lk.lock();
    }
  });
  return [st] {
    {
      std::lock_guard lk(st->mu);
      st->stop = true;
    }
    st->cv.notify_all();
    std::call_once(st->joined, [&] {
      if (st->thread.joinable()) st->thread.join();
    });
  };
}

base::Result<std::string> Engine::Ping(const base::Context& ctx, const config::Connection& c) {
  // One deadline over the SSH dial, the connect, the version query and the
  // close: a server that accepts and stays silent cannot hold the test.
  auto [pctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(15));
  struct Cleanup {
    std::function<void()> cancel, release, giveSlot;
    ~Cleanup() {
      if (release) release();
      if (giveSlot) giveSlot();
      cancel();
    }
  } cleanup{cancel, nullptr, nullptr};

  // A NUL would cut the value where it reaches libpq or the SSH client.
  if (auto st = config::CheckConnectionText(c); !st) return base::Fail(st.error());
  // The test's connection counts under the engine's total bound too.
  auto slot = TakeOneOffSlot();
  if (!slot) return base::Fail(slot.error());
  cleanup.giveSlot = std::move(*slot);
  ConnectOptions o;  // a test never sends the read-only parameter
  std::function<std::string()> streamError;
  if (c.SSHEnabled) {
    // A client of its own, closed when Ping returns: a test of settings
    // that are not saved yet must not touch the shared tunnel.
    auto lease = DedicatedTunnel(c, pctx);
    if (!lease) return base::Fail(lease.error());
    o.forward_port = lease->port;
    cleanup.release = lease->release;
    streamError = lease->streamError;
  }
  std::string version;
  {
    auto conn = ConnectPg(pctx, c, o);
    if (!conn)
      return base::Fail(streamError ? WithStreamCause(conn.error(), streamError())
                                     : conn.error());
    auto r = Exec(pctx, **conn, "select pg_catalog.version()");
    if (!r) return base::Fail(r.error());
    if (PQntuples(r->get()) != 1 || PQnfields(r->get()) != 1 || PQgetisnull(r->get(), 0, 0))
      return base::Fail("select version(): no result");
    version = PQgetvalue(r->get(), 0, 0);
  }
  return version;
}

void Engine::CloseAll() {
  std::map<std::string, std::shared_ptr<db::Session>> old;
  for (Shard& sh : shards_) {
    std::lock_guard lk(sh.mu);
    old.merge(sh.sessions);
  }
  for (auto& [id, s] : old) s->Close();
  std::lock_guard lk(tunnelsMu_);
  if (tunnels_) tunnels_->CloseAll();
}

}  // namespace quelt::db
