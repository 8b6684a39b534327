// EXPLAIN on a connection the caller holds, and the plan read from its
// results (explain.h: the plans over the engine, as every layer sees them).
#pragma once

#include <libpq-fe.h>

#include "db/catalog/explain.h"

namespace quelt::db {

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

}  // namespace quelt::db
