// The judgement of an EXECUTE on a read-only run (plan_check.h). The server
// evaluates an EXECUTE's arguments, coerced to the prepared statement's
// parameter types, before it plans or runs anything, EXPLAIN EXECUTE
// included; and a prepared statement's plan is printed only when it is
// made, not when a cached one is used again. So the arguments are planned
// and judged first, as `select (arg)::type, ...` with the types the server
// keeps for the statement; only then is the statement's plan made afresh
// (its cached plans dropped, a generic plan forced, inside the plan's
// savepoint) and judged as any other.
#pragma once

#include <optional>

#include <libpq-fe.h>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"
#include "db/exec/readonly/plan_check_conn.h"

namespace quelt::db {

// st.execute must be set. An EXECUTE of a name not prepared, or with
// another number of arguments than the statement has parameters, passes:
// the server refuses it before it evaluates anything.
base::Result<PlanVerdict> JudgeExecute(const base::Context& ctx, pg::Conn& c, const GuardedStatement& st,
                                       FunctionCatalog& functions, std::optional<size_t> checkDone);

}  // namespace quelt::db
