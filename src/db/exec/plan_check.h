// What a read-only statement reaches, judged on what PostgreSQL itself
// resolved: right before the statement is sent, inside the run's read-only
// transaction, the server plans it (EXPLAIN, which runs nothing; planning
// folds immutable and estimates stable calls, which the rules allow
// anyway, and never calls a volatile function) and sends the planned tree
// with every OID (debug_print_plan at client_min_messages log, set inside a
// savepoint that puts the run's settings back). Every function the plan
// reaches is judged by OID (guard_functions.h): calls, operators' functions
// written or implied (CASE, IN, sorting, grouping, joins), aggregates with
// their support functions, window functions, casts, domains' constraints,
// set-returning functions in FROM, views (expanded in the plan), subplans
// and InitPlans; no foreign table is scanned. The overload the server picked
// decides, so other overloads never cause a refusal.
#pragma once

#include <cstdint>
#include <optional>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "db/pg/handles.h"
#include "db/session/guard_functions.h"
#include "db/session/sqlguard.h"

namespace quelt::db {

struct PlanVerdict {
  // What the plan reaches that a read-only run may not ("read-only: ...").
  std::optional<base::Error> refusal;
  // The server's error planning the statement: the statement's own error
  // (a missing table, a type mismatch). The transaction is then aborted.
  PgResult serverError;
  // The error's position in the statement's text (1-based characters), or
  // 0 when it has none there.
  int64_t position = 0;
  // What the read-only check sent with the plan found (CheckReadOnly's
  // error): the statements before left the transaction unfit to go on.
  std::optional<base::Error> checkFailure;
};

// Plans st on c (idle, inside the run's open read-only transaction) and
// judges what the plan reaches. A statement with nothing to plan passes at
// once. Fails when the check itself cannot be made (the connection, an
// unreadable plan); the caller then refuses the statement. With checkDone,
// the read-only check that follows statement *checkDone (CheckReadOnly)
// goes first in the same message, sparing it a round trip of its own; only
// when it passes does the plan count. With writesUndone (the caller rolls
// the statement's writes back) a statement that writes is judged by what
// it reaches alone.
base::Result<PlanVerdict> JudgePlanned(const base::Context& ctx, PGconn* c, const GuardedStatement& st,
                                       FunctionCatalog& functions, std::optional<size_t> checkDone = {},
                                       bool writesUndone = false);

}  // namespace quelt::db
