// EXPLAIN ANALYZE plans of a statement that really runs, inside a
// transaction that is always rolled back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/pg/handles.h"

namespace quelt::db {

class Engine;  // session/engine.h

inline constexpr const char* kExplainTextPrefix = "explain (analyze, buffers, format text) ";
inline constexpr const char* kExplainJSONPrefix = "explain (analyze, buffers, format json) ";
// The same, planned and not run.
inline constexpr const char* kPlanTextPrefix = "explain (format text) ";
inline constexpr const char* kPlanJSONPrefix = "explain (format json) ";

// Runs statement (a prefix followed by the caller's SQL) inside `begin` ...
// `rollback` and gives its results. The statement goes through the
// extended protocol, which refuses a text of more than one command, so
// nothing after a semicolon can run outside the EXPLAIN (a `; commit; ...`
// would otherwise commit). With readOnly (a read-only engine) the
// transaction is the executor's read-only one (TxMode::ReadOnlyRollback,
// exec/executor.h). The rollback runs even when ctx has ended.
base::Result<std::vector<PgResult>> ExplainInRolledBackTx(const base::Context& ctx, pg::Conn& c,
                                                          const std::string& statement,
                                                          bool readOnly);

// Why the statement sql could leave, when run under EXPLAIN ANALYZE, what
// the rollback does not undo; nothing when it could not. Judged on the
// server's plan as a read-only run judges it (exec/readonly/plan_check.h: every
// function, operator and domain reached, by OID; a sequence's nextval, a
// volatile function of the user, dblink, a file read or a signal is
// refused), except that writes to tables count as undone; a statement that
// writes, moreover, while the database has triggers or rules of its own
// (which the plan does not show). Planned in a transaction of its own that
// is rolled back. A text that is not one statement is left to the server.
base::Result<std::optional<std::string>> AnalyzeOutlastsRollback(const base::Context& ctx, pg::Conn& c,
                                                                 const std::string& sql);

// What a plan request gives: the results, and when the statement was only
// planned (not run: AnalyzeOutlastsRollback gave a reason), why.
struct ExplainRun {
  std::vector<PgResult> results;
  std::optional<std::string> notRun;
};

// The plan of sql (text or the server's JSON): with ANALYZE and BUFFERS in
// a transaction that is rolled back when that undoes every effect (or the
// run is read-only, whose judgement holds the statement to reading), else
// planned without ANALYZE.
base::Result<ExplainRun> ExplainSafely(const base::Context& ctx, pg::Conn& c, const std::string& sql,
                                       bool json, bool readOnly);

// The plan text of ExplainAnalyze: the first value of every row that has
// one, each followed by a line feed; "no plan returned; EXPLAIN works on a
// single statement" when there is none.
base::Result<std::string> PlanText(const std::vector<PgResult>& results);
// The plan of ExplainJSON: the first value of the first row that has one.
base::Result<std::string> PlanJSON(const std::vector<PgResult>& results);

// The plan of sql on a one-off connection of the engine (ExplainSafely), as
// text or as the server's JSON; read-only when the engine or the connection
// is. A text plan of a statement that was not run begins with a line that
// says so and why.
base::Result<std::string> ExplainAnalyze(Engine& e, const base::Context& ctx, const std::string& sql,
                                         const config::Connection& c);
// notRun, when given, gets why the statement was only planned (nullopt:
// it ran under ANALYZE). readOnly runs it read-only whatever the engine and
// the connection are (a "confirm writes" connection's unconfirmed explain,
// which a write the server refuses makes a question).
base::Result<std::string> ExplainJSON(Engine& e, const base::Context& ctx, const std::string& sql,
                                      const config::Connection& c,
                                      std::optional<std::string>* notRun = nullptr, bool readOnly = false);

}  // namespace quelt::db
