// What a connection marked "confirm writes" asks before a text runs, beyond
// what the text names: a statement that names nothing that writes may still
// reach a write through what the server resolves for it (a view over a
// function that inserts, an operator, a domain's CHECK, a function of the
// search path). Such statements are judged on the server's plan, by the
// very judgement a read-only run makes (plan_check.h), before anything of
// the text runs: one whose plan reaches what a read-only run may not is a
// write. What the plan cannot show (a write inside a function the plan
// allows) the run itself meets: it runs read-only first (confirm.h,
// StreamUnconfirmed), so that the server refuses the write.
#pragma once

#include <string_view>

#include <libpq-fe.h>

#include "db/pg/handles.h"
#include "base/context.h"
#include "db/exec/readonly/guard_functions.h"
#include "db/sql/plan.h"

namespace quelt::db {

// Whether the server reads sql as the parser that planned it did: the
// connection's client encoding is UTF8, and standard_conforming_strings is
// on or the text holds no backslash (otherwise a backslash in a plain
// string is an escape to the server, and one statement to the parser may be
// several to it). As the server last reported them, without a round trip.
bool SplitsAsParsed(const PGconn* c, std::string_view sql);

// The plan of sql (made with the read-only rules' verdicts) with the write
// class of each statement that names no write but whose planned reach a
// read-only run refuses raised to Write. Plans on c, which must be idle,
// inside a read-only transaction (or a savepoint of the user's own) that is
// undone at once; the text's settings (its SET statements, and the queries
// that call set_config) are applied there first, as they would be when it
// runs, so that each statement is judged under the settings the text has
// made by then; nothing else of it runs. A statement that cannot be judged
// counts as a write: the connection failed, its plan is unreadable, the
// check failed where the statement would not (an error of the check's own,
// or one that is not a fault of the statement's text such as a timeout), it
// executes a statement the text itself prepares, it fetches from a cursor
// of an earlier text, or it runs a query in a text with transaction control
// or with a PREPARE, DEALLOCATE or CLOSE (the read-only run cannot hold the
// one, nor undo the others). Every statement counts as a write
// where the server would not read the text as planned (SplitsAsParsed), or
// where a setting the text makes changes that or the read-only mode.
// planLogged is set when the check's plans reached the server's log and the
// connection was not told yet.
sql::Plan ConfirmPlanned(const base::Context& ctx, pg::Conn& c, std::string_view sql, const sql::Plan& plan,
                         FunctionCatalog& functions, bool* planLogged = nullptr);

// Whether a statement runs a query when it runs (what it reaches is then
// judged on its plan).
bool RunsQuery(const sql::Statement& st, std::string_view text);
// Whether it runs a query that reaches something to plan (a query of
// constants alone reaches nothing): the statements ConfirmPlanned judges.
bool RunsReachingQuery(const sql::Statement& st, std::string_view sql);

}  // namespace quelt::db
