/*
 * Runs a statement under EXPLAIN in a transaction that is rolled back, and reads the plan out of
 * the results. ExplainSafely ties the steps together: unless the run is read-only,
 * AnalyzeOutlastsRollback first judges the statement in a transaction of its own, and its answer
 * picks a prefix with or without ANALYZE for ExplainInRolledBackTx. Both transactions use the same
 * connection, so the first must be closed before the second begins.
 */
#include "db/catalog/explain_conn.h"

#include <chrono>

#include "db/exec/executor.h"
#include "db/exec/readonly/plan_check_conn.h"
#include "db/pg/io.h"
#include "db/exec/readonly/sqlguard.h"
#include "db/sql/plan.h"

namespace quelt::db {
namespace {

constexpr const char* kNoPlan = "no plan returned; EXPLAIN works on a single statement";

// The first value of row i of r, when the row has one.
const char* FirstValue(const PGresult* r, int i) {
  // The column count is tested first, since a result without columns has no field 0 to ask about.
  if (PQnfields(r) < 1 || PQgetisnull(r, i, 0)) return nullptr;
  // The pointer belongs to `r` and is valid only as long as that result lives.
  return PQgetvalue(r, i, 0);
}

}  // namespace

base::Result<std::vector<PgResult>> ExplainInRolledBackTx(const base::Context& ctx, pg::Conn& c,
                                                          const std::string& statement,
                                                          bool readOnly) {
  std::vector<PgResult> out;
  ReplySink sink(
      ctx, c,
      [&](size_t, const PGresult* r) -> base::Status {
        // The copy belongs to `out` and holds the columns and rows; PQcopyResult always gives it
        // the status PGRES_TUPLES_OK, so failures have to be taken from Run and Outcome below.
        out.emplace_back(PQcopyResult(r, PG_COPYRES_ATTRS | PG_COPYRES_TUPLES));
        return {};
      },
      /*singleRow=*/false);
  Executor ex(ctx, c);
  ExecOptions how;
  how.oneStatement = true;
  if (auto st = ex.Run(statement, readOnly ? TxMode::ReadOnlyRollback : TxMode::RolledBack, sink, how); !st)
    return base::Fail(st.error());
  if (auto st = sink.Outcome(); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::optional<std::string>> AnalyzeOutlastsRollback(const base::Context& ctx, pg::Conn& c,
                                                                 const std::string& sql) {
  const sql::Plan plan = sql::PlanText(sql, sql::PlanOptions{.readOnly = false, .copyUpTo = 0});
  // For example "select 1; select 2" counts two statements and gives nullopt. No transaction is
  // open yet, so returning here needs no rollback.
  if (!plan.Parsed() || plan.statements.size() != 1) return std::nullopt;
  const sql::Statement& one = plan.statements[0];
  GuardedStatement st;
  st.text = std::string(one.Text(sql));
  st.planWhole = true;
  st.plannedAt = one.offset;

  // Once this succeeds, every path has to reach the rollback below, which is why later failures
  // are kept in `why` and not returned at once.
  if (auto b = Exec(ctx, c, "begin"); !b) return base::Fail(b.error());
  std::optional<std::string> why;
  FunctionCatalog functions;
  auto verdict = JudgePlanned(ctx, c, st, functions, {}, /*writesUndone=*/true);
  if (!verdict) {
    // A judgement that could not be made counts as a reason not to run the statement.
    why = "what it reaches could not be checked: " + verdict.error().Message();
  } else if (verdict->refusal) {
    std::string_view m = verdict->refusal->Message();
    // The prefix "read-only: " is 11 characters long; it is dropped because this run is not a
    // read-only one.
    if (m.starts_with("read-only: ")) m.remove_prefix(11);
    why = "it reaches what a rollback does not undo (" + std::string(m) + ")";
  } else if (!verdict->serverError && one.writes != sql::WriteClass::None) {
    // Triggers run functions the plan does not show, rules statements (the
    // server's own rules, on views of its catalogue, below the first user OID).
    auto r = Exec(ctx, c,
                  "select exists (select from pg_catalog.pg_trigger where not tgisinternal) or "
                  "exists (select from pg_catalog.pg_rewrite where rulename OPERATOR(pg_catalog.<>) '_RETURN'::pg_catalog.name "
                  "and oid OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid)");
    // Only a single row reading "f" leaves `why` empty; a failed query, another row count or "t"
    // each give a reason.
    if (!r) why = "its triggers could not be checked: " + r.error().Message();
    else if (PQntuples(r->get()) != 1 || std::string_view(PQgetvalue(r->get(), 0, 0)) != "f")
      why = "it writes while the database has triggers or rules, which may reach what a rollback does not undo";
  }
  // The statement's own error (verdict->serverError) leaves nothing to
  // undo: planning it fails again, under EXPLAIN ANALYZE, before it runs.
  auto [rbCtx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(5));
  // Uses a context of its own, since `ctx` may have ended by now and the transaction must still be
  // closed.
  auto rb = Exec(rbCtx, c, "rollback");
  cancel();
  // This error takes precedence over `why`, because ExplainSafely would go on to begin another
  // transaction on the same connection.
  if (!rb) return base::Fail(rb.error());
  return why;
}

base::Result<ExplainRun> ExplainSafely(const base::Context& ctx, pg::Conn& c, const std::string& sql,
                                       bool json, bool readOnly) {
  ExplainRun out;
  // A read-only run skips the judgement, so `notRun` stays empty and the ANALYZE prefix is chosen.
  if (!readOnly) {
    auto why = AnalyzeOutlastsRollback(ctx, c, sql);
    if (!why) return base::Fail(why.error());
    out.notRun = std::move(*why);
  }
  const char* prefix = out.notRun ? (json ? kPlanJSONPrefix : kPlanTextPrefix)
                                  : (json ? kExplainJSONPrefix : kExplainTextPrefix);
  auto r = ExplainInRolledBackTx(ctx, c, prefix + sql, readOnly);
  if (!r) return base::Fail(r.error());
  out.results = std::move(*r);
  return out;
}

base::Result<std::string> PlanText(const std::vector<PgResult>& results) {
  std::string text;
  for (const auto& r : results)
    for (int i = 0; i < PQntuples(r.get()); ++i)
      if (const char* v = FirstValue(r.get(), i)) {
        text += v;
        text += '\n';
      }
  // Empty only when no row had a value, as even an empty value adds its line feed.
  if (text.empty()) return base::Fail(kNoPlan);
  return text;
}

// Stops at the first value, because the server gives a JSON plan as one document in one row.
base::Result<std::string> PlanJSON(const std::vector<PgResult>& results) {
  for (const auto& r : results)
    for (int i = 0; i < PQntuples(r.get()); ++i)
      if (const char* v = FirstValue(r.get(), i)) return std::string(v);
  return base::Fail(kNoPlan);
}

}  // namespace quelt::db
