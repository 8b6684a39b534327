// The engine's one-shot query: it opens a connection for one text and closes
// it again; the text runs through the executor (query.cpp) and is told to the
// run observer when its caller asks.
#include <chrono>

#include <fmt/format.h>

#include "db/pg/connect.h"
#include "db/session/conn.h"
#include "db/pg/io.h"
#include "db/exec/query_conn.h"

namespace quelt::db {

namespace {

// Whether the connection's role is a superuser or a member of one of the
// roles that reach outside the database. False when that cannot be read.
bool StrongRole(const base::Context& ctx, pg::Conn& c) {
  // The server tells a superuser at connect (is_superuser is reported):
  // no question needs asking then.
  if (const char* su = PQparameterStatus(c, "is_superuser"); su && std::string_view(su) == "on") return true;
  auto r = Exec(ctx, c,
                "select r.rolsuper or exists (select 1 from pg_catalog.pg_roles g "
                "where g.rolname OPERATOR(pg_catalog.=) any('{pg_execute_server_program, pg_write_server_files, "
                "pg_signal_backend}'::pg_catalog.name[]) and pg_catalog.pg_has_role(r.oid, g.oid, 'member')) "
                "from pg_catalog.pg_roles r where r.rolname OPERATOR(pg_catalog.=) current_user");
  return r && PQntuples(r->get()) == 1 && !PQgetisnull(r->get(), 0, 0) &&
         std::string_view(PQgetvalue(r->get(), 0, 0)) == "t";
}

// What the engine's one-shot runs keep between their connections, by server
// and database: where a shape's result came from (a guess only) and the
// editability rule's answers with their fingerprints.
struct OneShotKeep final : ConnKeep {
  TableGuesses guesses;
  SharedRelationAnswers answers;
};
OneShotKeep& KeepOf(Engine& engine) {
  return static_cast<OneShotKeep&>(engine.OneOffKeep([] { return std::make_unique<OneShotKeep>(); }));
}

std::string ServerOf(const config::Connection& c) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", c.Host, c.Port, c.Database, c.User, c.SSHEnabled, c.SSHHost,
                     c.SSHPort);
}

}  // namespace

base::Result<Result> Query(Engine& engine, const base::Context& ctx, const std::string& sql, int rowCap,
                           const config::Connection& c, const QueryOptions& o) {
  const bool ro = engine.ReadOnly() || c.ReadOnly;
  Result out;
  auto st = WithConn(engine, ctx, c, [&](const base::Context& op, pg::Conn& conn) -> base::Status {
    OneShotKeep& keep = KeepOf(engine);
    const std::string server = ServerOf(c);
    const OneShotMemory memory{&keep.guesses, &keep.answers, server};
    auto r = QueryOnConn(op, conn, sql, rowCap, ro, &memory);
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
    engine.RunEnded(RunRecordOf(c.ID, sql, st, st ? out.durationMs : 0, rows, {}, *o.source));
  }
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace quelt::db
