#include "db/exec/confirm_plan.h"

#include <initializer_list>
#include <optional>
#include <string>

#include "db/exec/confirm.h"
#include "db/exec/readonly/plan_check.h"
#include "db/pg/io.h"
#include "db/exec/caches.h"
#include "db/session/conn.h"
#include "db/session/session.h"
#include "db/exec/readonly/sqlguard.h"

namespace quelt::db {
namespace {

// Whether a statement runs a query when it runs (what it reaches is then
// judged on its plan).
bool RunsQuery(const sql::Statement& st, std::string_view text) {
  if (st.kind == "ExplainStmt") return sql::ExplainRuns(text);
  return st.kind == "SelectStmt" || st.kind == "DeclareCursorStmt" || st.kind == "CopyStmt" ||
         st.kind == "ExecuteStmt";
}

}  // namespace

sql::Plan ConfirmPlanned(const base::Context& ctx, pg::Conn& c, std::string_view sql, const sql::Plan& plan,
                         FunctionCatalog& functions) {
  sql::Plan out = plan;
  if (!plan.Parsed() || plan.Writes() != sql::WriteClass::None) return out;
  std::vector<size_t> judged;
  // A query of constants alone reaches nothing to plan.
  for (size_t i = 0; i < plan.statements.size(); ++i) {
    const sql::Statement& st = plan.statements[i];
    const bool reaches = st.readOnly.refusal || st.readOnly.planWhole || !st.readOnly.planned.empty();
    if (reaches && RunsQuery(st, st.Text(sql))) judged.push_back(i);
  }
  if (judged.empty()) return out;
  auto ask = [&](size_t i) { out.statements[i].writes = sql::WriteClass::Write; };
  auto askAll = [&] {
    for (size_t i : judged) ask(i);
    return out;
  };

  // Each statement of Quelt's own goes alone (Exec sends one statement).
  auto all = [&](std::initializer_list<std::string_view> statements) {
    for (auto st : statements)
      if (!Exec(ctx, c, std::string(st))) return false;
    return true;
  };
  const PGTransactionStatusType tx = PQtransactionStatus(c);
  auto undo = [&] {
    if (tx == PQTRANS_IDLE)
      (void)Exec(ctx, c, "rollback");
    else
      (void)all({"rollback to savepoint quelt_confirm", "release savepoint quelt_confirm"});
  };
  if (tx == PQTRANS_IDLE) {
    if (!Exec(ctx, c, "begin read only")) return askAll();
  } else if (tx == PQTRANS_INTRANS) {
    if (!Exec(ctx, c, "savepoint quelt_confirm")) return askAll();
    if (!Exec(ctx, c, "set local transaction_read_only = on")) {
      undo();
      return askAll();
    }
  } else {
    return askAll();
  }

  size_t next = 0;
  for (size_t i = 0; i < plan.statements.size(); ++i) {
    const sql::Statement& st = plan.statements[i];
    const std::string text(st.Text(sql));
    if (st.kind == "VariableSetStmt") {
      // The text's settings (its search path, say) decide what the
      // statements after them resolve to. One that fails leaves the rest as
      // they were.
      if (!Exec(ctx, c, "savepoint quelt_confirm_set")) break;
      if (!Exec(ctx, c, text) && !Exec(ctx, c, "rollback to savepoint quelt_confirm_set")) break;
      if (!Exec(ctx, c, "release savepoint quelt_confirm_set")) break;
      continue;
    }
    if (next >= judged.size() || judged[next] != i) continue;
    ++next;
    if (st.readOnly.refusal) {
      ask(i);
      continue;
    }
    GuardedStatement g;
    g.text = text;
    g.endsTransaction = st.endsTransaction;
    g.planWhole = st.readOnly.planWhole;
    g.planned = st.readOnly.planned;
    g.plannedAt = st.readOnly.plannedAt;
    if (g.PlanText().empty()) continue;
    auto v = JudgePlanned(ctx, c, g, functions);
    if (!v) {
      ask(i);
      if (PQtransactionStatus(c) != PQTRANS_INTRANS) break;
      continue;
    }
    if (v->serverError) {
      // The statement fails on its own when it runs, unless what it fails
      // on here is made by the text itself (a statement it prepares).
      if (st.kind == "ExecuteStmt") ask(i);
      if (!all({"rollback to savepoint quelt_plan", "release savepoint quelt_plan"})) break;
      continue;
    }
    if (v->refusal) ask(i);
  }
  // Whatever was not reached is asked.
  for (; next < judged.size(); ++next) ask(judged[next]);
  undo();
  return out;
}

namespace {

// The plan judged by what ran, or with every statement that names no write
// asked when nothing could run.
sql::Plan JudgedOr(std::optional<sql::Plan> judged, const sql::Plan& plan) {
  if (judged) return std::move(*judged);
  sql::Plan asked = plan;
  for (auto& st : asked.statements)
    if (st.writes == sql::WriteClass::None) st.writes = sql::WriteClass::Write;
  return asked;
}

}  // namespace

sql::Plan ConfirmPlanned(Session& s, const base::Context& ctx, std::string_view sql, const sql::Plan& plan) {
  std::optional<sql::Plan> out;
  (void)Use(s, ctx, [&](const base::Context& op, pg::Conn& c) -> base::Status {
    out = ConfirmPlanned(op, c, sql, plan, CachesOf(s).functions);
    return {};
  });
  return JudgedOr(std::move(out), plan);
}

sql::Plan ConfirmPlannedOn(Engine& e, const base::Context& ctx, const config::Connection& c,
                           std::string_view sql, const sql::Plan& plan) {
  if (!plan.Parsed() || plan.Writes() != sql::WriteClass::None) return plan;
  std::optional<sql::Plan> out;
  (void)WithConn(e, ctx, c, [&](const base::Context& op, pg::Conn& conn) -> base::Status {
    FunctionCatalog functions;
    out = db::ConfirmPlanned(op, conn, sql, plan, functions);
    return {};
  });
  return JudgedOr(std::move(out), plan);
}

}  // namespace quelt::db
