// The plan operations on the engine: a one-off connection, the statement under
// EXPLAIN ANALYZE in a transaction that is rolled back (or only planned when
// that would not undo it), the plan as text or as the server's JSON.
#include "db/session/conn.h"
#include "db/catalog/explain_conn.h"

namespace quelt::db {
namespace {

base::Result<ExplainRun> RunExplain(Engine& e, const base::Context& ctx, const std::string& sql,
                                    const config::Connection& c, bool json, bool readOnly = false) {
  ExplainRun run;
  auto st = WithConn(e, ctx, c, [&](const base::Context& op, pg::Conn& conn) -> base::Status {
    auto r = ExplainSafely(op, conn, sql, json, readOnly || e.ReadOnly() || c.ReadOnly);
    if (!r) return base::Fail(r.error());
    run = std::move(*r);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return run;
}

}  // namespace

base::Result<std::string> ExplainAnalyze(Engine& e, const base::Context& ctx, const std::string& sql,
                                         const config::Connection& c) {
  auto r = RunExplain(e, ctx, sql, c, /*json=*/false);
  if (!r) return base::Fail(r.error());
  auto text = PlanText(r->results);
  if (!text || !r->notRun) return text;
  return "Planned only, not run (no ANALYZE): " + *r->notRun + "\n" + *text;
}

base::Result<std::string> ExplainJSON(Engine& e, const base::Context& ctx, const std::string& sql,
                                      const config::Connection& c, std::optional<std::string>* notRun,
                                      bool readOnly) {
  auto r = RunExplain(e, ctx, sql, c, /*json=*/true, readOnly);
  if (!r) return base::Fail(r.error());
  if (notRun) *notRun = r->notRun;
  return PlanJSON(r->results);
}

}  // namespace quelt::db
