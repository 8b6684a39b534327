// The planned confirmation of a "confirm writes" connection (confirm_plan.h)
// on a session's connection, and on a one-off connection of the engine for
// the routes that run a text without a session (the AI explain's EXPLAIN
// ANALYZE).
#pragma once

#include <string_view>

#include "base/context.h"
#include "config/connection.h"
#include "db/sql/plan.h"

namespace quelt::db {

class Engine;
class Session;

// On a session whose connection is marked "confirm writes": plan (from
// Session::Plan) with the statements whose planned reach writes made writes
// (confirm_plan.h), judged through Use before anything runs. When the
// connection cannot be used, every statement that names no write counts as
// one.
sql::Plan ConfirmPlanned(Session& s, const base::Context& ctx, std::string_view sql, const sql::Plan& plan);

// plan (made with the read-only rules' verdicts) with the statements whose
// planned reach writes made writes. When no connection can be had, every
// statement that names no write counts as one.
sql::Plan ConfirmPlannedOn(Engine& e, const base::Context& ctx, const config::Connection& c,
                           std::string_view sql, const sql::Plan& plan);

}  // namespace quelt::db
