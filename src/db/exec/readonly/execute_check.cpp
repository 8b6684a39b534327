#include "db/exec/readonly/execute_check.h"

#include <string>
#include <vector>

#include "db/exec/readonly/transaction_check.h"
#include "db/pg/io.h"

namespace quelt::db {
namespace {

// The parameter types of a prepared statement, in order, each as a quoted
// schema-qualified name (a NULL for a type not found). Every operator and
// function is qualified: the run's search_path is the user's.
constexpr const char* kParameterTypesSQL =
    "select pg_catalog.quote_ident(n.nspname) operator(pg_catalog.||) '.' operator(pg_catalog.||) "
    "pg_catalog.quote_ident(t.typname) "
    "from pg_catalog.pg_prepared_statements s "
    "cross join lateral pg_catalog.unnest(s.parameter_types::pg_catalog.oid[]) with ordinality u(oid, ord) "
    "left join pg_catalog.pg_type t on t.oid operator(pg_catalog.=) u.oid "
    "left join pg_catalog.pg_namespace n on n.oid operator(pg_catalog.=) t.typnamespace "
    "where s.name operator(pg_catalog.=) $1::pg_catalog.text order by u.ord";
constexpr const char* kPreparedSQL =
    "select 1 from pg_catalog.pg_prepared_statements s where s.name operator(pg_catalog.=) $1::pg_catalog.text";

// What a prepared statement's plan is made with: a generic plan (one that
// holds no argument's value), made afresh rather than taken from the cache.
constexpr std::string_view kFreshGenericPlan =
    "set local plan_cache_mode = force_generic_plan; discard plans; ";

}  // namespace

base::Result<PlanVerdict> JudgeExecute(const base::Context& ctx, pg::Conn& c, const GuardedStatement& st,
                                       FunctionCatalog& functions, std::optional<size_t> checkDone) {
  const sql::ExecuteCall& call = *st.execute;
  PlanVerdict out;
  if (checkDone)
    if (auto ro = CheckReadOnly(ctx, c, *checkDone); !ro) {
      out.checkFailure = ro.error();
      return out;
    }
  auto prepared = Exec(ctx, c, kPreparedSQL, Params{call.name});
  if (!prepared) return base::Wrap("prepared statement lookup", prepared.error());
  if (PQntuples(prepared->get()) == 0) return out;

  if (!call.args.empty()) {
    auto types = Exec(ctx, c, kParameterTypesSQL, Params{call.name});
    if (!types) return base::Wrap("prepared statement lookup", types.error());
    const PGresult* r = types->get();
    if (static_cast<size_t>(PQntuples(r)) != call.args.size()) return out;
    std::string select = "select ";
    for (size_t i = 0; i < call.args.size(); ++i) {
      if (PQgetisnull(r, static_cast<int>(i), 0)) return base::Fail("prepared statement lookup: a parameter type not found");
      if (i) select += ", ";
      select.append("(").append(call.args[i]).append(")::").append(PQgetvalue(r, static_cast<int>(i), 0));
    }
    PlanRequest args;
    args.planned = select;
    auto v = JudgePlan(ctx, c, args, functions);
    if (!v || v->refusal || v->serverError) return v;
  }

  PlanRequest plan;
  plan.planned = st.PlanText();
  plan.settings = kFreshGenericPlan;
  plan.settingsResults = 2;
  plan.text = st.text;
  plan.plannedAt = st.plannedAt;
  // Its constants are its arguments', judged above.
  plan.constantsJudged = true;
  return JudgePlan(ctx, c, plan, functions);
}

}  // namespace quelt::db
