#include "db/exec/readonly/plan_check_conn.h"

#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <libpq-events.h>

#include "base/utf8.h"
#include "db/pg/io.h"
#include "db/pg/nodetext.h"
#include "db/pg/sqltext.h"
#include "db/exec/readonly/execute_check.h"
#include "db/exec/readonly/literal_check.h"
#include "db/exec/readonly/transaction_check_conn.h"
#include "db/exec/readonly/guard_types.h"

namespace quelt::db {

namespace {

// Sent as one message. The statement ends on a line of its own, so that a
// comment at its end ends there. The savepoint takes the settings back
// whatever the run had set. The plan's print is a LOG message, which the
// server also writes to its log (LOG outranks the default
// log_min_messages): where the role may set log_min_messages (a superuser,
// or GRANT SET ON PARAMETER on PostgreSQL 15 and later), the message sets
// it to panic first, so the server's log stays as it was (the errors of
// what follows included). The settings a request adds
// (PlanRequest::settings) go after these.
constexpr std::string_view kPlanSavepoint = "savepoint quelt_plan; ";
constexpr std::string_view kQuiet =
    "select pg_catalog.set_config('log_min_messages', 'panic', true) "
    "where pg_catalog.has_parameter_privilege('log_min_messages', 'set'); ";
// Before PostgreSQL 15 only a superuser may.
constexpr std::string_view kQuietBefore15 =
    "select pg_catalog.set_config('log_min_messages', 'panic', true) "
    "where pg_catalog.current_setting('is_superuser') = 'on'; ";
constexpr std::string_view kPlanSettings =
    "set local client_min_messages = log; set local debug_print_plan = on; set local debug_pretty_print = off; ";
constexpr std::string_view kPlanHead = "explain (costs off) ";
constexpr std::string_view kPlanTail = "\n; rollback to savepoint quelt_plan; release savepoint quelt_plan";
// The places among the message's results of the log_min_messages select
// (a row when it was set) and of the EXPLAIN.
constexpr int kQuietResult = 1;
constexpr int kExplainResult = 5;

// Whether a notice is the server's print of a planned tree: LOG, "plan:",
// without a context (a function's own RAISE LOG has one).
bool IsPlanPrint(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
  return sev && msg && detail && std::strcmp(sev, "LOG") == 0 && std::strcmp(msg, "plan:") == 0 &&
         !PQresultErrorField(r, PG_DIAG_CONTEXT);
}

// Whether the user was told on this connection that its plans are logged
// (kept with the connection, forgotten when it is reset).
int PlanLoggedEvents(PGEventId id, void* info, void*) {
  if (id == PGEVT_CONNRESET) PQsetInstanceData(static_cast<PGEventConnReset*>(info)->conn, PlanLoggedEvents, nullptr);
  return 1;
}

bool FirstPlanLogged(pg::Conn& c) {
  if (PQinstanceData(c, PlanLoggedEvents)) return false;
  PQregisterEventProc(c, PlanLoggedEvents, "quelt plan logged", nullptr);
  static char told;
  PQsetInstanceData(c, PlanLoggedEvents, &told);
  return true;
}

}  // namespace

std::string_view QuietLogSQL(const PGconn* c) { return PQserverVersion(c) >= 150000 ? kQuiet : kQuietBefore15; }

base::Result<PlanVerdict> JudgePlanned(const base::Context& ctx, pg::Conn& c, const GuardedStatement& st,
                                       FunctionCatalog& functions, std::optional<size_t> checkDone,
                                       bool writesUndone) {
  if (st.execute) return JudgeExecute(ctx, c, st, functions, checkDone);
  if (st.constantsOnly) {
    // A PREPARE plans nothing, but the server reads its constants and
    // resolves its query when it parses it: its tree is judged first.
    PlanRequest req;
    req.planned = st.text;
    req.text = st.text;
    req.plannedAt = 0;
    req.modifiedTypes = &st.modifiedTypes;
    return JudgeTree(ctx, c, req, functions, checkDone);
  }
  PlanRequest req;
  req.planned = st.PlanText();
  req.text = st.text;
  req.plannedAt = st.plannedAt;
  req.writesUndone = writesUndone;
  req.modifiedTypes = &st.modifiedTypes;
  return JudgePlan(ctx, c, req, functions, checkDone);
}

namespace {

// Sends one plan message and reads its answers into out: the statement's
// own error, and whether the role may quiet the log. Gives the plan's
// print, or "" when there is none.
// With open, the savepoint and the settings of the tree judged before are
// still in force (JudgeTree's keepOpen).
base::Result<std::string> SendPlan(const base::Context& ctx, pg::Conn& c, const PlanRequest& req, PlanVerdict& out,
                                   bool open) {
  std::string sql;
  if (open) {
    sql.append("set local debug_print_plan = on; ").append(req.settings);
  } else {
    sql.append(kPlanSavepoint).append(QuietLogSQL(c));
    sql.append(kPlanSettings).append(req.settings);
  }
  const long head = static_cast<long>(base::CountLeadBytes(sql) + base::CountLeadBytes(kPlanHead));
  const int quietResult = open ? -1 : kQuietResult;
  const int explainResult = (open ? 1 : kExplainResult) + req.settingsResults;
  sql.append(kPlanHead).append(req.planned).append(kPlanTail);

  // The last print before the EXPLAIN's answer is its plan: functions that
  // planning evaluates may plan statements of their own first.
  std::string dump;
  int results = 0;
  std::string explainPlan;
  NoticeTap tap(c, [&](const PGresult* r) {
    if (IsPlanPrint(r)) dump = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
  });
  if (auto chk = CheckSQLText(sql); !chk) return base::Fail(chk.error());
  if (!PQsendQuery(c, sql.c_str())) return base::Fail(ConnErrorText(c));
  NoteQueued(c);
  for (;;) {
    auto r = NextResult(ctx, c);
    if (!r) return base::Fail(r.error());
    if (!*r) break;
    const auto status = PQresultStatus(r->get());
    if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR || status == PGRES_BAD_RESPONSE) {
      if (!out.serverError) {
        if (results == explainResult) {
          // The statement's own error: its position mapped back into the
          // statement's text.
          const char* pos = PQresultErrorField(r->get(), PG_DIAG_STATEMENT_POSITION);
          long p = pos ? std::strtol(pos, nullptr, 10) : 0;
          if (p > head && req.plannedAt != std::string::npos)
            out.position = p - head + static_cast<long>(base::CountLeadBytes(req.text.substr(0, req.plannedAt)));
        }
        out.serverError = std::move(*r);
      }
      ++results;
      continue;
    }
    // No row: the role may not quiet the log.
    if (results == quietResult && status == PGRES_TUPLES_OK && PQntuples(r->get()) == 0) out.tellPlanLogged = true;
    if (results == explainResult) explainPlan = std::move(dump);
    ++results;
  }
  return explainPlan;
}

}  // namespace

// Takes from later what earlier judged already.
template <typename Set>
void Without(Set& later, const Set& earlier) {
  for (auto o : earlier) later.erase(o);
}

base::Result<PlanVerdict> JudgePlan(const base::Context& ctx, pg::Conn& c, const PlanRequest& req,
                                    FunctionCatalog& functions, std::optional<size_t> checkDone) {
  PlanVerdict out;
  if (req.planned.empty()) {
    if (checkDone)
      if (auto ro = CheckReadOnly(ctx, c, *checkDone); !ro) out.checkFailure = ro.error();
    return out;
  }
  // What the statement reaches as the server resolved it, judged before
  // anything is planned.
  pg::NodeReach judged;
  if (req.treeJudged) {
    if (checkDone)
      if (auto ro = CheckReadOnly(ctx, c, *checkDone); !ro) out.checkFailure = ro.error();
  } else {
    auto tree = JudgeTree(ctx, c, req, functions, checkDone, &judged, /*keepOpen=*/true);
    if (!tree) return tree;
    out = std::move(*tree);
  }
  if (out.checkFailure) {
    out.serverError.reset();
    return out;
  }
  if (!out.refusal && !out.serverError) {
    // Then what planning adds (inlined functions, the operators sorting,
    // grouping and joins imply).
    const bool told = out.tellPlanLogged;
    auto plan = SendPlan(ctx, c, req, out, /*open=*/!req.treeJudged);
    if (!plan) return std::unexpected(plan.error());
    out.tellPlanLogged = out.tellPlanLogged || told;
    if (out.serverError) {
      const char* state = PQresultErrorField(out.serverError.get(), PG_DIAG_SQLSTATE);
      if (state && (std::string_view(state).starts_with("22") || std::string_view(state).starts_with("42")))
        out.failAlone = PlanVerdict::FailAlone::Run;
    } else {
      if (plan->empty()) return base::Fail("the server sent no plan");
      auto reach = pg::ReadNodeDumpReach(*plan);
      std::string().swap(*plan);  // a big plan's print is held once at a time
      if (!reach) return base::Fail(reach.error());
      if (!req.writesUndone && (reach->commandType != 1 || reach->hasModifyingCTE)) {
        out.refusal = base::Error("read-only: a statement that writes is not allowed");
      } else {
        Without(reach->functions, judged.functions);
        Without(reach->operators, judged.operators);
        Without(reach->domains, judged.domains);
        Without(reach->types, judged.types);
        Without(reach->foreignTables, judged.foreignTables);
        Without(reach->partitioned, judged.partitioned);
        if (auto st = AddTypeReach(ctx, c, *reach); !st) return std::unexpected(st.error());
        auto verdict = functions.Judge(ctx, c, *reach);
        if (!verdict) return base::Fail(verdict.error());
        out.refusal = std::move(*verdict);
      }
    }
  }
  if (out.tellPlanLogged) out.tellPlanLogged = FirstPlanLogged(c);
  return out;
}

}  // namespace quelt::db
