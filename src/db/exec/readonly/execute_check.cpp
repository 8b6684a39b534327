#include "db/exec/readonly/execute_check.h"

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "db/exec/readonly/literal_check.h"
#include "db/exec/readonly/transaction_check_conn.h"
#include "db/pg/io.h"

namespace quelt::db {
namespace {

// A prepared statement's text as the server keeps it and its parameter
// types, in order, each as a quoted schema-qualified name (a NULL for a
// type not found), as a JSON array. Every operator and function is
// qualified: the run's search_path is the user's.
constexpr const char* kPreparedSQL =
    "select s.statement, pg_catalog.json_agg(pg_catalog.quote_ident(n.nspname) operator(pg_catalog.||) '.' "
    "operator(pg_catalog.||) pg_catalog.quote_ident(t.typname) order by u.ord)::pg_catalog.text "
    "from pg_catalog.pg_prepared_statements s "
    "left join lateral pg_catalog.unnest(s.parameter_types::pg_catalog.oid[]) with ordinality u(oid, ord) on true "
    "left join pg_catalog.pg_type t on t.oid operator(pg_catalog.=) u.oid "
    "left join pg_catalog.pg_namespace n on n.oid operator(pg_catalog.=) t.typnamespace "
    "where s.name operator(pg_catalog.=) $1::pg_catalog.text group by s.statement";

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
  std::vector<std::string> types;
  {
    const PGresult* r = prepared->get();
    boost::system::error_code ec;
    auto list = PQgetisnull(r, 0, 1) ? boost::json::value(boost::json::array())
                                     : boost::json::parse(PQgetvalue(r, 0, 1), ec);
    if (ec || !list.is_array()) return base::Fail("prepared statement lookup: unreadable parameter types");
    for (const auto& t : list.as_array()) {
      if (t.is_null() && list.as_array().size() == 1) continue;  // none: the lateral join's one empty row
      if (!t.is_string()) return base::Fail("prepared statement lookup: a parameter type not found");
      types.emplace_back(t.as_string());
    }
  }

  if (!call.args.empty()) {
    if (types.size() != call.args.size()) return out;
    std::string select = "select ";
    for (size_t i = 0; i < call.args.size(); ++i) {
      if (i) select += ", ";
      select.append("(").append(call.args[i]).append(")::").append(types[i]);
    }
    PlanRequest args;
    args.planned = select;
    auto v = JudgePlan(ctx, c, args, functions);
    if (!v || v->refusal || v->serverError) return v;
  }

  // The server reads the prepared statement's text again when the objects
  // it was made from change (or its plans are dropped), its constants
  // included: what it resolves to now is judged before it is planned.
  {
    auto text = sql::PreparedStatementText(call.name, PQgetvalue(prepared->get(), 0, 0), types);
    if (!text) {
      out.refusal = base::Error(fmt::format(
          "read-only: cannot check this statement: prepared statement {} is not readable", call.name));
      return out;
    }
    PlanRequest again;
    again.planned = *text;
    again.text = *text;
    auto v = JudgeTree(ctx, c, again, functions);
    if (!v || v->refusal || v->serverError) return v;
  }

  PlanRequest plan;
  plan.planned = st.PlanText();
  plan.settings = kFreshGenericPlan;
  plan.settingsResults = 2;
  plan.text = st.text;
  plan.plannedAt = st.plannedAt;
  plan.treeJudged = true;
  return JudgePlan(ctx, c, plan, functions);
}

}  // namespace quelt::db
