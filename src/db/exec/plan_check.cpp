#include "db/exec/plan_check.h"

#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <libpq-events.h>

#include "base/utf8.h"
#include "db/pg/io.h"
#include "db/pg/nodetext.h"
#include "db/pg/sqltext.h"
#include "db/exec/readonly.h"

namespace quelt::db {

namespace {

// Sent as one message. The statement ends on a line of its own, so that a
// comment at its end ends there. The savepoint takes the settings back
// whatever the run had set. The plan's print is a LOG message, which the
// server also writes to its log (LOG outranks the default
// log_min_messages): where the role may set log_min_messages (a superuser,
// or GRANT SET ON PARAMETER on PostgreSQL 15 and later), the message sets
// it to panic first, so the server's log stays as it was.
constexpr std::string_view kPlanHead =
    "savepoint quelt_plan; select pg_catalog.set_config('log_min_messages', 'panic', true) "
    "where pg_catalog.has_parameter_privilege('log_min_messages', 'set'); "
    "set local client_min_messages = log; set local debug_print_plan = on; "
    "set local debug_pretty_print = off; explain (costs off) ";
// Before PostgreSQL 15 only a superuser may.
constexpr std::string_view kPlanHeadBefore15 =
    "savepoint quelt_plan; select pg_catalog.set_config('log_min_messages', 'panic', true) "
    "where pg_catalog.current_setting('is_superuser') = 'on'; "
    "set local client_min_messages = log; set local debug_print_plan = on; "
    "set local debug_pretty_print = off; explain (costs off) ";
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

bool FirstPlanLogged(PGconn* c) {
  if (PQinstanceData(c, PlanLoggedEvents)) return false;
  PQregisterEventProc(c, PlanLoggedEvents, "quelt plan logged", nullptr);
  static char told;
  PQsetInstanceData(c, PlanLoggedEvents, &told);
  return true;
}

}  // namespace

base::Result<PlanVerdict> JudgePlanned(const base::Context& ctx, PGconn* c, const GuardedStatement& st,
                                       FunctionCatalog& functions, std::optional<size_t> checkDone,
                                       bool writesUndone) {
  PlanVerdict out;
  const std::string_view planned = st.PlanText();
  if (planned.empty()) {
    if (checkDone)
      if (auto ro = CheckReadOnly(ctx, c, *checkDone); !ro) out.checkFailure = ro.error();
    return out;
  }
  const std::string_view planHead = PQserverVersion(c) >= 150000 ? kPlanHead : kPlanHeadBefore15;
  std::string sql;
  sql.reserve(kReadOnlyCheckSQL.size() + 2 + planHead.size() + planned.size() + kPlanTail.size());
  if (checkDone) sql.append(kReadOnlyCheckSQL).append("; ");
  const long head = static_cast<long>(base::CountLeadBytes(sql) + base::CountLeadBytes(planHead));
  const int explainResult = kExplainResult + (checkDone ? 1 : 0);
  sql.append(planHead).append(planned).append(kPlanTail);

  // The last print before the EXPLAIN's answer is its plan: functions that
  // planning evaluates may plan statements of their own first.
  std::string dump;
  int results = 0;
  std::string explainPlan;
  bool explained = false;
  {
    NoticeTap tap([&](const PGresult* r) {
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
      if (checkDone && results == 0) {
        // The check's answer decides before anything of the plan counts.
        if (status == PGRES_TUPLES_OK) {
          if (auto ro = ReadOnlyCheckVerdict(r->get(), *checkDone); !ro) out.checkFailure = ro.error();
        } else {
          out.checkFailure = ResultError(c, r->get());
        }
        ++results;
        continue;
      }
      if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR || status == PGRES_BAD_RESPONSE) {
        if (!out.serverError) {
          if (results == explainResult) {
            // The statement's own error: its position mapped back into the
            // statement's text.
            const char* pos = PQresultErrorField(r->get(), PG_DIAG_STATEMENT_POSITION);
            long p = pos ? std::strtol(pos, nullptr, 10) : 0;
            if (p > head && st.plannedAt != std::string::npos)
              out.position = p - head + static_cast<long>(base::CountLeadBytes(std::string_view(st.text).substr(0, st.plannedAt)));
          }
          out.serverError = std::move(*r);
        }
        ++results;
        continue;
      }
      if (results == explainResult) {
        explained = true;
        explainPlan = std::move(dump);
      }
      if (results == explainResult - kExplainResult + kQuietResult && status == PGRES_TUPLES_OK &&
          PQntuples(r->get()) == 0)
        out.tellPlanLogged = true;
      ++results;
    }
  }
  if (out.checkFailure) {
    out.serverError.reset();
    return out;
  }
  if (out.tellPlanLogged) out.tellPlanLogged = FirstPlanLogged(c);
  if (out.serverError) return out;
  if (!explained || explainPlan.empty()) return base::Fail("the server sent no plan");

  auto reach = pg::ReadNodeDumpReach(explainPlan);
  std::string().swap(explainPlan);  // a big plan's print is held once at a time
  if (!reach) return base::Fail(reach.error());
  if (!writesUndone && (reach->commandType != 1 || reach->hasModifyingCTE)) {
    out.refusal = base::Error("read-only: a statement that writes is not allowed");
    return out;
  }
  auto verdict = functions.Judge(ctx, c, *reach);
  if (!verdict) return base::Fail(verdict.error());
  out.refusal = std::move(*verdict);
  return out;
}

}  // namespace quelt::db
