#include "db/exec/confirm_plan.h"

#include <initializer_list>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "db/exec/confirm.h"
#include "db/exec/readonly/plan_check_conn.h"
#include "db/pg/io.h"
#include "db/exec/caches.h"
#include "db/session/conn.h"
#include "db/session/session.h"
#include "db/exec/readonly/sqlguard.h"

namespace quelt::db {
namespace {

// Whether a query of the text calls set_config: it changes a setting the
// statements after it are read under.
bool CallsSetConfig(std::string_view text) { return base::Lower(text).find("set_config") != std::string::npos; }

// A server error that the statement's own text makes wherever it is
// planned: a name that does not resolve, a type or syntax fault, a
// permission (class 42), a value it cannot compute (22), a feature the
// server lacks (0A). Any other (a timeout, a lock, a shortage) may be the
// check's alone.
bool OwnError(const PGresult* r) {
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!code) return false;
  const std::string_view s(code);
  return s.starts_with("42") || s.starts_with("22") || s.starts_with("0A");
}

// Whether the open transaction is still read-only. Being a query, the
// first one also takes the transaction's first snapshot, after which SET
// cannot make it writable again.
bool StillReadOnly(const base::Context& ctx, pg::Conn& c) {
  auto r = Exec(ctx, c, "select pg_catalog.current_setting('transaction_read_only')");
  return r && PQntuples(r->get()) == 1 && std::string_view(PQgetvalue(r->get(), 0, 0)) == "on";
}

}  // namespace

bool SplitsAsParsed(const PGconn* c, std::string_view sql) {
  const char* scs = PQparameterStatus(c, "standard_conforming_strings");
  const char* enc = PQparameterStatus(c, "client_encoding");
  if (!enc || std::string_view(enc) != "UTF8") return false;
  return (scs && std::string_view(scs) == "on") || sql.find('\\') == std::string_view::npos;
}

bool RunsQuery(const sql::Statement& st, std::string_view text) {
  if (st.kind == "ExplainStmt") return sql::ExplainRuns(text);
  return st.kind == "SelectStmt" || st.kind == "DeclareCursorStmt" || st.kind == "CopyStmt" ||
         st.kind == "ExecuteStmt";
}

bool RunsReachingQuery(const sql::Statement& st, std::string_view sql) {
  const bool reaches = st.readOnly.refusal || st.readOnly.planWhole || !st.readOnly.planned.empty();
  return reaches && RunsQuery(st, st.Text(sql));
}

sql::Plan ConfirmPlanned(const base::Context& ctx, pg::Conn& c, std::string_view sql, const sql::Plan& plan,
                         FunctionCatalog& functions, bool* planLogged) {
  sql::Plan out = plan;
  if (!plan.Parsed() || plan.Writes() != sql::WriteClass::None) return out;
  auto ask = [&](size_t i) { out.statements[i].writes = sql::WriteClass::Write; };
  // What runs when the statements from `from` on run: a query, or a fetch
  // from a cursor (whose query runs then).
  auto askRunning = [&](size_t from) {
    for (size_t i = from; i < plan.statements.size(); ++i) {
      const sql::Statement& st = plan.statements[i];
      if (st.kind == "FetchStmt" || RunsQuery(st, st.Text(sql))) ask(i);
    }
  };
  // The server would read the text otherwise than the parser did: nothing
  // of it can be judged.
  if (!SplitsAsParsed(c, sql)) {
    for (size_t i = 0; i < plan.statements.size(); ++i) ask(i);
    return out;
  }
  std::vector<size_t> judged;
  bool control = false, declares = false;
  for (size_t i = 0; i < plan.statements.size(); ++i) {
    const sql::Statement& st = plan.statements[i];
    // Transaction control, and what no rollback undoes (a statement
    // prepared or deallocated, a cursor closed).
    if (st.kind == "TransactionStmt" || st.kind == "PrepareStmt" || st.kind == "DeallocateStmt" ||
        st.kind == "ClosePortalStmt")
      control = true;
    if (st.kind == "DeclareCursorStmt") declares = true;
    // A cursor of an earlier text runs its query now, unjudged; a read-only
    // run of it that failed would leave the cursor unusable.
    if (st.kind == "FetchStmt" && !declares) ask(i);
    if (RunsReachingQuery(st, sql)) judged.push_back(i);
  }
  // The read-only run cannot hold a text that ends or opens transactions
  // of its own, nor undo all of one that prepares, deallocates or closes
  // when it has to ask after all: whatever of it reaches something asks.
  if (control) {
    for (size_t i : judged) ask(i);
    return out;
  }
  if (judged.empty()) return out;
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
    if (!all({"savepoint quelt_confirm", "set local transaction_read_only = on"})) {
      undo();
      return askAll();
    }
  } else {
    return askAll();
  }
  if (!StillReadOnly(ctx, c)) {
    undo();
    return askAll();
  }

  size_t next = 0;
  for (size_t i = 0; i < plan.statements.size(); ++i) {
    const sql::Statement& st = plan.statements[i];
    const std::string text(st.Text(sql));
    if (next < judged.size() && judged[next] == i) {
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
      if (!g.PlanText().empty()) {
        auto v = JudgePlanned(ctx, c, g, functions);
        if (!v) {
          ask(i);
          if (PQtransactionStatus(c) != PQTRANS_INTRANS) break;
          continue;
        }
        if (v->tellPlanLogged && planLogged) *planLogged = true;
        if (v->serverError) {
          // The statement fails on its own when it runs; an error that may
          // be the check's alone, or what it fails on is made by the text
          // itself (a statement it prepares), asks.
          if (st.kind == "ExecuteStmt" || !OwnError(v->serverError.get())) ask(i);
          if (!all({"rollback to savepoint quelt_plan", "release savepoint quelt_plan"})) break;
          continue;
        }
        if (v->refusal) {
          ask(i);
          continue;
        }
      }
    }
    // The text's settings (its search path, say) decide what the statements
    // after them resolve to. One that fails leaves the rest as they were.
    const bool sets = st.kind == "VariableSetStmt" || (st.kind == "SelectStmt" && CallsSetConfig(text));
    if (!sets) continue;
    if (!Exec(ctx, c, "savepoint quelt_confirm_set")) break;
    if (!Exec(ctx, c, text) && !Exec(ctx, c, "rollback to savepoint quelt_confirm_set")) break;
    if (!Exec(ctx, c, "release savepoint quelt_confirm_set")) break;
    // A setting that made the transaction writable, or changed how the
    // server reads text: nothing after it can be judged.
    if (!StillReadOnly(ctx, c) || !SplitsAsParsed(c, sql)) {
      askRunning(i + 1);
      break;
    }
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

sql::Plan ConfirmPlanned(Session& s, const base::Context& ctx, std::string_view sql, const sql::Plan& plan,
                         bool* planLogged) {
  std::optional<sql::Plan> out;
  (void)Use(s, ctx, [&](const base::Context& op, pg::Conn& c) -> base::Status {
    out = ConfirmPlanned(op, c, sql, plan, CachesOf(s).functions, planLogged);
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
