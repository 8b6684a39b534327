#include "db/exec/plan_check.h"

#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "db/pg/io.h"
#include "db/pg/nodetext.h"
#include "db/pg/sqltext.h"
#include "db/exec/readonly.h"

namespace quelt::db {

namespace {

// Sent as one message. The statement ends on a line of its own, so that a
// comment at its end ends there. The savepoint takes the settings back
// whatever the run had set.
constexpr std::string_view kPlanHead =
    "savepoint quelt_plan; set local client_min_messages = log; set local debug_print_plan = on; "
    "set local debug_pretty_print = off; explain (costs off) ";
constexpr std::string_view kPlanTail = "\n; rollback to savepoint quelt_plan; release savepoint quelt_plan";
// The EXPLAIN's place among the message's results.
constexpr int kExplainResult = 4;

// Whether a notice is the server's print of a planned tree: LOG, "plan:",
// without a context (a function's own RAISE LOG has one).
bool IsPlanPrint(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
  return sev && msg && detail && std::strcmp(sev, "LOG") == 0 && std::strcmp(msg, "plan:") == 0 &&
         !PQresultErrorField(r, PG_DIAG_CONTEXT);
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
  std::string sql;
  sql.reserve(kReadOnlyCheckSQL.size() + 2 + kPlanHead.size() + planned.size() + kPlanTail.size());
  if (checkDone) sql.append(kReadOnlyCheckSQL).append("; ");
  const long head = static_cast<long>(base::CountLeadBytes(sql) + base::CountLeadBytes(kPlanHead));
  const int explainResult = kExplainResult + (checkDone ? 1 : 0);
  sql.append(kPlanHead).append(planned).append(kPlanTail);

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
      ++results;
    }
  }
  if (out.checkFailure) {
    out.serverError.reset();
    return out;
  }
  if (out.serverError) return out;
  if (!explained || explainPlan.empty()) return base::Fail("the server sent no plan");

  auto text = pg::UndoNodeDumpBreaks(explainPlan);
  std::string().swap(explainPlan);  // a big plan's print is held once at a time
  if (!text) return base::Fail(text.error());
  auto reach = pg::ReadNodeReach(*text);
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
