// What a catalogue read waited for when it gave up on a lock: it waits only
// for a lock that conflicts with its ACCESS SHARE, which is an ACCESS
// EXCLUSIVE lock another session holds on a table (an ALTER TABLE, a LOCK
// TABLE, a VACUUM FULL in an open transaction). The server no longer shows
// the wait once the statement has given up, so the tables so held are
// looked up, with their sessions.
#include <string>
#include <vector>

#include "schemasnap/tree.h"

namespace quelt::schemasnap {
namespace {

// The tables and sessions, at most four; search_path is pg_catalog only.
constexpr const char* kHeldLocks = R"sql(
select pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(c.relname),
       l.relation::pg_catalog.text, l.pid::pg_catalog.text, a.usename, a.application_name, a.state
from pg_catalog.pg_locks l
left join pg_catalog.pg_class c on c.oid = l.relation
left join pg_catalog.pg_namespace n on n.oid = c.relnamespace
left join pg_catalog.pg_stat_activity a on a.pid = l.pid
where l.locktype = 'relation' and l.granted and l.mode = 'AccessExclusiveLock'
  and l.database = (select d.oid from pg_catalog.pg_database d
                    where d.datname = pg_catalog.current_database())
  and l.pid is distinct from pg_catalog.pg_backend_pid()
order by 1 nulls last, l.pid
limit 4)sql";

std::string Field(const PGresult* r, int row, int col) {
  return PQgetisnull(r, row, col) ? std::string() : std::string(PQgetvalue(r, row, col));
}

// "public.t is locked by session 123 (user ann, application "psql", idle in
// transaction)".
std::string DescribeHolder(const PGresult* r, int row) {
  std::string table = Field(r, row, 0);
  if (table.empty()) table = "the relation with oid " + Field(r, row, 1) + " (not yet committed)";
  const std::string pid = Field(r, row, 2);
  if (pid.empty()) return table + " is locked by a prepared transaction";
  std::vector<std::string> about;
  if (auto user = Field(r, row, 3); !user.empty()) about.push_back("user " + user);
  if (auto app = Field(r, row, 4); !app.empty()) about.push_back("application \"" + app + "\"");
  if (auto state = Field(r, row, 5); !state.empty()) about.push_back(state);
  std::string out = table + " is locked by session " + pid;
  for (size_t i = 0; i < about.size(); ++i) out += (i ? ", " : " (") + about[i];
  return about.empty() ? out : out + ")";
}

}  // namespace

base::Error NameLockWait(const base::Context& ctx, db::Engine& engine, const config::Connection& c,
                         const base::Error& e) {
  if (!e.Is(db::kErrLockNotAvailable)) return e;
  std::string held;
  (void)WithConn(engine, ctx, c, [&](const base::Context& cx, db::pg::Conn& pg) -> base::Status {
    if (auto s = db::Exec(cx, pg, "set search_path = pg_catalog"); !s) return std::unexpected(s.error());
    auto r = db::Exec(cx, pg, kHeldLocks);
    if (!r) return std::unexpected(r.error());
    for (int i = 0; i < PQntuples(r->get()) && i < 3; ++i) held += (i ? "; " : "") + DescribeHolder(r->get(), i);
    if (PQntuples(r->get()) > 3) held += "; and more";
    return {};
  });
  if (held.empty()) held = "the lock was held by another session and has been released since";
  return base::Error::Wrap(
      fmt::format("gave up after waiting {} s for a lock: {}", kLockWaitSeconds, held), e);
}

}  // namespace quelt::schemasnap
