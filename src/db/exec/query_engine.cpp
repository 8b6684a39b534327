// The engine's one-shot query and connection test: each opens a connection
// for one task and closes it again. The one-shot query runs through the
// executor (query.cpp) and is told to the run observer when its caller asks.
#include <chrono>

#include "db/pg/connect.h"
#include "db/session/engine.h"
#include "db/pg/io.h"
#include "db/exec/query.h"
#include "db/tunnel/tunnel.h"

namespace quelt::db {

namespace {

// Whether the connection's role is a superuser or a member of one of the
// roles that reach outside the database. False when that cannot be read.
bool StrongRole(const base::Context& ctx, PGconn* c) {
  auto r = Exec(ctx, c,
                "select r.rolsuper or exists (select 1 from pg_catalog.pg_roles g "
                "where g.rolname OPERATOR(pg_catalog.=) any('{pg_execute_server_program, pg_write_server_files, "
                "pg_signal_backend}'::pg_catalog.name[]) and pg_catalog.pg_has_role(r.oid, g.oid, 'member')) "
                "from pg_catalog.pg_roles r where r.rolname OPERATOR(pg_catalog.=) current_user");
  return r && PQntuples(r->get()) == 1 && !PQgetisnull(r->get(), 0, 0) &&
         std::string_view(PQgetvalue(r->get(), 0, 0)) == "t";
}

}  // namespace

base::Result<db::Result> Engine::Query(const base::Context& ctx, const std::string& sql,
                                       int rowCap, const config::Connection& c, const QueryOptions& o) {
  const bool ro = ReadOnly() || c.ReadOnly;
  db::Result out;
  auto st = WithConn(ctx, c, [&](const base::Context& op, PGconn* conn) -> base::Status {
    auto r = QueryOnConn(op, conn, sql, rowCap, ro);
    if (!r) return base::Fail(r.error());
    out = std::move(*r);
    if (ro && o.askRole) out.strongRole = StrongRole(op, conn);
    return {};
  });
  if (o.source) {
    // A failed run keeps its error, with neither time nor rows.
    int64_t rows = 0;
    if (st)
      for (const auto& s : out.statements) rows += s.rowsAffected;
    RunEnded(RunRecordOf(c.ID, sql, st, st ? out.durationMs : 0, rows, {}, *o.source));
  }
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> Engine::Ping(const base::Context& ctx, const config::Connection& c) {
  // One deadline over the SSH dial, the connect, the version query and the
  // close: a server that accepts and stays silent cannot hold the test.
  auto [pctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(15));
  struct Cleanup {
    std::function<void()> cancel, release;
    ~Cleanup() {
      if (release) release();
      cancel();
    }
  } cleanup{cancel, nullptr};

  // A NUL would cut the value where it reaches libpq or the SSH client.
  if (auto st = config::CheckConnectionText(c); !st) return base::Fail(st.error());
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
    auto r = Exec(pctx, conn->get(), "select pg_catalog.version()");
    if (!r) return base::Fail(r.error());
    if (PQntuples(r->get()) != 1 || PQnfields(r->get()) != 1 || PQgetisnull(r->get(), 0, 0))
      return base::Fail("select version(): no result");
    version = PQgetvalue(r->get(), 0, 0);
  }
  return version;
}

}  // namespace quelt::db
