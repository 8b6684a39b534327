// The plan operations on the engine: a one-off connection, the statement under
// EXPLAIN ANALYZE in a transaction that is rolled back, the plan as text or
// as the server's JSON.
#include "db/session/engine.h"
#include "db/catalog/explain.h"

namespace quelt::db {
namespace {

base::Result<std::vector<PgResult>> RunExplain(Engine& e, const base::Context& ctx,
                                               const std::string& statement,
                                               const config::Connection& c) {
  std::vector<PgResult> results;
  auto st = e.WithConn(ctx, c, [&](const base::Context& op, PGconn* conn) -> base::Status {
    auto r = ExplainInRolledBackTx(op, conn, statement, e.ReadOnly() || c.ReadOnly);
    if (!r) return base::Fail(r.error());
    results = std::move(*r);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return results;
}

}  // namespace

base::Result<std::string> ExplainAnalyze(Engine& e, const base::Context& ctx, const std::string& sql,
                                         const config::Connection& c) {
  auto r = RunExplain(e, ctx, kExplainTextPrefix + sql, c);
  if (!r) return base::Fail(r.error());
  return PlanText(*r);
}

base::Result<std::string> ExplainJSON(Engine& e, const base::Context& ctx, const std::string& sql,
                                      const config::Connection& c) {
  auto r = RunExplain(e, ctx, kExplainJSONPrefix + sql, c);
  if (!r) return base::Fail(r.error());
  return PlanJSON(*r);
}

}  // namespace quelt::db
