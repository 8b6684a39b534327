// What a connection marked "confirm writes" does with a text that names no
// write when nothing was confirmed: the planned confirmation
// (confirm_plan.h) on a session's connection or on a one-off connection of
// the engine (the AI explain's EXPLAIN ANALYZE), and the run itself, which
// the server keeps from writing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/connection.h"
#include "db/exec/stream.h"
#include "db/sql/plan.h"

namespace quelt::db {

class Engine;
class Session;

// On a session whose connection is marked "confirm writes": plan (from
// Session::Plan) with the statements whose planned reach writes made writes
// (confirm_plan.h), judged through Use before anything runs. When the
// connection cannot be used, every statement that names no write counts as
// one. planLogged, when given, is set when the user is to be told (once per
// connection) that the check's planned trees reach the server's log
// (kConfirmPlanLoggedWarning).
sql::Plan ConfirmPlanned(Session& s, const base::Context& ctx, std::string_view sql, const sql::Plan& plan,
                         bool* planLogged = nullptr);

// plan (made with the read-only rules' verdicts) with the statements whose
// planned reach writes made writes. When no connection can be had, every
// statement that names no write counts as one.
sql::Plan ConfirmPlannedOn(Engine& e, const base::Context& ctx, const config::Connection& c,
                           std::string_view sql, const sql::Plan& plan);

// What the user is told once per connection where the check's plans are
// written to the server's log too.
inline constexpr std::string_view kConfirmPlanLoggedWarning =
    "confirm writes: the check before each statement that names no write has the server plan it, and the server "
    "also writes that planned tree, literal values included, to its log; GRANT SET ON PARAMETER "
    "log_min_messages TO this role (PostgreSQL 15 and later) stops it";

// Whether an unconfirmed text that names no write runs read-only first
// (StreamUnconfirmed): a statement of it runs a query that reaches
// something beyond constants (or fetches from a cursor), so that what it
// reaches may write, and it has no transaction control of its own.
bool RunsReadOnlyFirst(const sql::Plan& plan, std::string_view sql);

// The unconfirmed run of such a text on a "confirm writes" session, after
// ConfirmPlanned passed it: the text runs as it would, but inside a
// read-only transaction (inside the session's own transaction, a read-only
// savepoint), and its records are held until it is over. When the server
// refused a write (or the transaction was made writable, or a transaction
// id was taken meanwhile), nothing of the run is left: its transaction or
// savepoint is rolled back, its records and results are dropped, and no run
// is recorded; the text is then to be confirmed, and runs again as usual.
// Otherwise the run stands as it ran (committed, or the savepoint released;
// a failed statement leaves the session's transaction failed as it would),
// and its records are to be sent as they are.
struct UnconfirmedRun {
  StreamResult result;
  std::vector<Event> records;
  // Set when the run tried to write (or could not be kept from writing):
  // the plan with the statement that did made a write, or, when that is
  // not known, every statement that runs a query.
  std::optional<sql::Plan> asked;
};
UnconfirmedRun StreamUnconfirmed(Session& s, const base::Context& ctx, const std::string& sql,
                                 const sql::Plan& plan, int firstWindow, const SpoolCaps& caps,
                                 const SpoolDirSource& spoolDir = {});

}  // namespace quelt::db
