// What a connection marked "confirm writes" asks before a text runs, beyond
// what the text names: a statement that names nothing that writes may still
// reach a write through what the server resolves for it (a view over a
// function that inserts, an operator, a domain's CHECK, a function of the
// search path). Such statements are judged on the server's plan, by the
// very judgement a read-only run makes (plan_check.h), before anything of
// the text runs: one whose plan reaches what a read-only run may not is a
// write.
#pragma once

#include <string_view>

#include <libpq-fe.h>

#include "db/pg/handles.h"
#include "base/context.h"
#include "db/exec/readonly/guard_functions.h"
#include "db/sql/plan.h"

namespace quelt::db {

// The plan of sql (made with the read-only rules' verdicts) with the write
// class of each statement that names no write but whose planned reach a
// read-only run refuses raised to Write. Plans on c, which must be idle,
// inside a read-only transaction (or a savepoint of the user's own) that is
// undone at once; the text's SET statements are applied there first, as
// they would be when it runs, and nothing else of it runs. A statement that
// cannot be judged (the connection failed, its plan is unreadable, it
// executes a statement the text itself prepares) counts as a write.
sql::Plan ConfirmPlanned(const base::Context& ctx, pg::Conn& c, std::string_view sql, const sql::Plan& plan,
                         FunctionCatalog& functions);

}  // namespace quelt::db
