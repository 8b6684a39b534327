// What a catalogue read waited for when it gave up on a lock. The read's
// LockWatch looks, while the read runs, at the sessions that block its
// backend (pg_blocking_pids): the one holding a lock that conflicts with
// what the read asked for, and any whose conflicting request is queued
// ahead of it. The server no longer shows the wait once the statement has
// given up, so that look is what names them; when the watch saw nothing
// (the wait began and ended between two looks), the committed tables held
// in ACCESS EXCLUSIVE mode are looked up instead, with their sessions.
#include <algorithm>
#include <string>
#include <vector>

#include "schemasnap/tree.h"

namespace quelt::schemasnap {
namespace {

// The sessions that block the backends $1 (an array: a read and its
// helper connections), holders of a conflicting lock first, then those
// queued ahead, in the server's order; with the lock waited for (its
// relation, or its lock type). A read's own backends are left out. Run with
// search_path pg_catalog.
constexpr const char* kBlockers = R"sql(
with watched as (
  select w.pid from pg_catalog.unnest($1::pg_catalog.int4[]) as w(pid)),
waiting as (
  select distinct on (l.pid) l.pid, l.locktype, l.database, l.relation
  from pg_catalog.pg_locks l join watched using (pid)
  where not l.granted),
blockers as (
  select w.pid as waiter, b.pid, b.ord
  from waiting w, pg_catalog.unnest(pg_catalog.pg_blocking_pids(w.pid)) with ordinality as b(pid, ord)
  where b.pid <> all ($1::pg_catalog.int4[]))
select pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(c.relname),
       w.relation::pg_catalog.text, b.pid::pg_catalog.text, a.usename, a.application_name, a.state,
       exists (select from pg_catalog.pg_locks h
               where h.pid = b.pid and h.granted and h.locktype = w.locktype
                 and h.database is not distinct from w.database
                 and h.relation is not distinct from w.relation)::pg_catalog.text,
       w.locktype
from blockers b
join waiting w on w.pid = b.waiter
left join pg_catalog.pg_class c on c.oid = w.relation
left join pg_catalog.pg_namespace n on n.oid = c.relnamespace
left join pg_catalog.pg_stat_activity a on a.pid = b.pid
order by 7 desc, b.ord, b.pid)sql";

// When no look saw the wait: the committed tables held in ACCESS EXCLUSIVE
// mode and their sessions, at most four; search_path is pg_catalog only. A
// table that another session created and has not committed cannot block
// the read, which does not see it.
constexpr const char* kHeldLocks = R"sql(
select pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(c.relname),
       l.relation::pg_catalog.text, l.pid::pg_catalog.text, a.usename, a.application_name, a.state,
       'true', l.locktype
from pg_catalog.pg_locks l
join pg_catalog.pg_class c on c.oid = l.relation
join pg_catalog.pg_namespace n on n.oid = c.relnamespace
left join pg_catalog.pg_stat_activity a on a.pid = l.pid
where l.locktype = 'relation' and l.granted and l.mode = 'AccessExclusiveLock'
  and l.database = (select d.oid from pg_catalog.pg_database d
                    where d.datname = pg_catalog.current_database())
  and l.pid is distinct from pg_catalog.pg_backend_pid()
order by 1, l.pid
limit 4)sql";

// Most sessions named; the rest are counted.
constexpr int kMostNamed = 10;

std::string Field(const PGresult* r, int row, int col) {
  return PQgetisnull(r, row, col) ? std::string() : std::string(PQgetvalue(r, row, col));
}

// "public.t is locked by session 123 (user ann, application "psql", idle in
// transaction)"; a session queued ahead: "session 124 waits ahead for
// public.t (...)".
std::string DescribeBlocker(const PGresult* r, int row) {
  const std::string locktype = Field(r, row, 7);
  std::string what = Field(r, row, 0);
  if (what.empty() && !Field(r, row, 1).empty())
    what = "the relation with oid " + Field(r, row, 1) + " (not yet committed)";
  if (what.empty()) what = "its " + (locktype.empty() ? std::string("lock") : locktype + " lock");
  const bool holds = Field(r, row, 6) == "true";
  const std::string pid = Field(r, row, 2);
  if (pid.empty() || pid == "0") return what + (holds ? " is locked" : " is awaited") + " by a prepared transaction";
  std::vector<std::string> about;
  if (auto user = Field(r, row, 3); !user.empty()) about.push_back("user " + user);
  if (auto app = Field(r, row, 4); !app.empty()) about.push_back("application \"" + app + "\"");
  if (auto state = Field(r, row, 5); !state.empty()) about.push_back(state);
  std::string out = holds ? what + " is locked by session " + pid : "session " + pid + " waits ahead for " + what;
  for (size_t i = 0; i < about.size(); ++i) out += (i ? ", " : " (") + about[i];
  return about.empty() ? out : out + ")";
}

// Each session once (several backends of a read may wait behind it), in
// the rows' order.
std::string DescribeAll(const PGresult* r, int most) {
  std::string out;
  std::vector<std::string> named;
  const int n = PQntuples(r);
  bool more = false;
  for (int i = 0; i < n; ++i) {
    const std::string pid = Field(r, i, 2);
    if (!pid.empty() && pid != "0" && std::find(named.begin(), named.end(), pid) != named.end()) continue;
    if (static_cast<int>(named.size()) == most) {
      more = true;
      break;
    }
    named.push_back(pid);
    out += (named.size() > 1 ? "; " : "") + DescribeBlocker(r, i);
  }
  if (more) out += "; and more";
  return out;
}

base::Status PathCatalogOnly(const base::Context& cx, db::pg::Conn& pg) {
  auto s = db::Exec(cx, pg, "set search_path = pg_catalog");
  return s ? base::Status{} : std::unexpected(s.error());
}

}  // namespace

LockWatch::LockWatch(db::Engine& engine, const config::Connection& c, int pid) : pids_{pid} {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  ctx_ = ctx;
  cancel_ = cancel;
  thread_ = std::thread([this, &engine, c] { Run(engine, c); });
}

void LockWatch::Add(int pid) {
  std::lock_guard lk(mu_);
  pids_.push_back(pid);
}

LockWatch::~LockWatch() { (void)Stop(); }

std::string LockWatch::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  cancel_();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  return seen_;
}

void LockWatch::Run(db::Engine& engine, const config::Connection& c) {
  {
    std::unique_lock lk(mu_);
    if (wake_.wait_for(lk, kLockWatchAfter, [&] { return stop_; })) return;
  }
  // A look that fails (the bound on connections, the server gone) leaves
  // the watch without a text; the read itself goes on.
  (void)WithConn(engine, ctx_, c, [&](const base::Context& cx, db::pg::Conn& pg) -> base::Status {
    if (auto st = PathCatalogOnly(cx, pg); !st) return st;
    for (;;) {
      std::string pids = "{";
      {
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < pids_.size(); ++i) pids += (i ? "," : "") + std::to_string(pids_[i]);
      }
      auto r = db::Exec(cx, pg, kBlockers, db::Params{pids + "}"});
      if (!r) return std::unexpected(r.error());
      if (PQntuples(r->get()) > 0) {
        std::string seen = DescribeAll(r->get(), kMostNamed);
        std::lock_guard lk(mu_);
        seen_ = std::move(seen);
      }
      std::unique_lock lk(mu_);
      if (wake_.wait_for(lk, kLockWatchEvery, [&] { return stop_; })) return {};
    }
  });
}

base::Error NameLockWait(const base::Context& ctx, db::Engine& engine, const config::Connection& c,
                         const base::Error& e, const std::string& watched) {
  if (!e.Is(db::kErrLockNotAvailable)) return e;
  std::string held = watched;
  if (held.empty()) {
    (void)WithConn(engine, ctx, c, [&](const base::Context& cx, db::pg::Conn& pg) -> base::Status {
      if (auto st = PathCatalogOnly(cx, pg); !st) return st;
      auto r = db::Exec(cx, pg, kHeldLocks);
      if (!r) return std::unexpected(r.error());
      held = DescribeAll(r->get(), 3);
      return {};
    });
  }
  if (held.empty()) held = "the lock was held by another session and has been released since";
  return base::Error::Wrap(
      fmt::format("gave up after waiting {} s for a lock: {}", kLockWaitSeconds, held), e);
}

}  // namespace quelt::schemasnap
