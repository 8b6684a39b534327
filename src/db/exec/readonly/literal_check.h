// What PostgreSQL resolved for a statement, judged before the server plans
// it: planning runs code (the estimates of an operator's selectivity call
// its function with the statistics' values, immutable calls are folded, SQL
// functions inlined), so what the statement reaches is judged on its
// analysed and rewritten tree first (functions and operators by OID, views
// expanded, the types values are read into), and only then planned.
//
// Reading a string constant runs its type's input while the statement is
// parsed, before any tree exists (an array's input reads its elements into
// a domain and checks it, a composite's its attributes). So the statement
// is prepared with its string constants put as parameters, whose types the
// server infers without reading anything (sql::ConstantsAsParameters), and
// those types are judged with the tree (guard_types.h); the prepared copy
// is dropped at once. A constant whose type the server cannot infer so (an
// argument of a VARIADIC "any" function such as concat, a column of a
// bare literal) is read into nothing either: it is put back as it stands
// and the statement prepared again. Where the server rejects the text so,
// and the database has no type whose input may run what is refused, the
// statement is prepared as it stands, for its own error in its own words.
#pragma once

#include <optional>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "db/exec/readonly/guard_functions.h"
#include "db/exec/readonly/plan_check_conn.h"
#include "db/pg/handles.h"
#include "db/pg/nodetext.h"

namespace quelt::db {

// Judges the tree of req.planned on c (idle, inside the run's open
// transaction), the read-only check of checkDone first in the same message
// (as JudgePlan). Gives the verdict: a refusal, or the statement's own
// error (the plan's savepoint then left for the caller to roll back, as
// JudgePlan leaves it), or neither; *judged, when given, is set to what the
// tree reaches. Fails when the check itself cannot be made. With keepOpen,
// a tree that passes leaves the plan's savepoint open with the settings
// for the plan's print (kept for the plan that follows, plan_check.cpp).
base::Result<PlanVerdict> JudgeTree(const base::Context& ctx, pg::Conn& c, const PlanRequest& req,
                                    FunctionCatalog& functions, std::optional<size_t> checkDone = {},
                                    pg::NodeReach* judged = nullptr, bool keepOpen = false);

}  // namespace quelt::db
