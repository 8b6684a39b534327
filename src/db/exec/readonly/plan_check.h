// What a read-only statement reaches, judged on what PostgreSQL itself
// resolved: right before the statement is sent, inside the run's read-only
// transaction, the server plans it (EXPLAIN, which runs nothing; planning
// folds immutable and estimates stable calls, which the rules allow
// anyway, and never calls a volatile function) and sends the planned tree
// with every OID (debug_print_plan at client_min_messages log, set inside a
// savepoint that puts the run's settings back; log_min_messages at panic
// where the role may set it, so the server does not log the print, and the
// user told once per connection where it may not). Every function the plan
// reaches is judged by OID (guard_functions.h): calls, operators' functions
// written or implied (CASE, IN, sorting, grouping, joins), aggregates with
// their support functions, window functions, casts, domains' constraints,
// set-returning functions in FROM, views (expanded in the plan), subplans
// and InitPlans; no foreign table is scanned. The overload the server picked
// decides, so other overloads never cause a refusal.
#pragma once

#include <string_view>
#include <vector>

namespace quelt::db {

// What the user is told once per connection where the plan's print is
// written to the server's log.
inline constexpr std::string_view kPlanLoggedWarning =
    "read-only: the server also writes each statement's query tree and planned tree, literal values included, "
    "to its log; "
    "GRANT SET ON PARAMETER log_min_messages TO this role (PostgreSQL 15 and later) stops it";

}  // namespace quelt::db
