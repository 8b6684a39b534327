// The plan check on a connection (plan_check.h tells what it judges).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "db/pg/handles.h"
#include "db/exec/readonly/guard_functions.h"
#include "db/exec/readonly/plan_check.h"
#include "db/exec/readonly/sqlguard.h"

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
  // How the statement may be sent by itself to fail again in the server's
  // own words and reach the server's log as it would without the
  // judgement (whose messages the log may not see): not at all; parsed
  // alone (its analysis failed where reading its constants runs nothing
  // refused); or run (its tree was judged, and its planning failed for a
  // reason that fails it again before anything runs: a privilege, a data
  // error).
  enum class FailAlone { No, Parse, Run } failAlone = FailAlone::No;
  // What the read-only check sent with the plan found (CheckReadOnly's
  // error): the statements before left the transaction unfit to go on.
  std::optional<base::Error> checkFailure;
  // The role may not set log_min_messages, so the server wrote the plan's
  // print to its log too; true only the first time on a connection (the
  // user is told once, kPlanLoggedWarning).
  bool tellPlanLogged = false;
};

// A statement that sets log_min_messages to panic for the transaction (or
// the savepoint it runs in) where the role may, so that what follows is not
// written to the server's log; ends in "; ".
std::string_view QuietLogSQL(const PGconn* c);

// Plans st on c (idle, inside the run's open read-only transaction) and
// judges what the plan reaches. A statement with nothing to plan passes at
// once. Fails when the check itself cannot be made (the connection, an
// unreadable plan); the caller then refuses the statement. With checkDone,
// the read-only check that follows statement *checkDone (CheckReadOnly)
// goes first in the same message, sparing it a round trip of its own; only
// when it passes does the plan count. With writesUndone (the caller rolls
// the statement's writes back) a statement that writes is judged by what
// it reaches alone.
// An EXECUTE is judged in steps (execute_check.h): its arguments, then the
// prepared statement's own plan.
base::Result<PlanVerdict> JudgePlanned(const base::Context& ctx, pg::Conn& c, const GuardedStatement& st,
                                       FunctionCatalog& functions, std::optional<size_t> checkDone = {},
                                       bool writesUndone = false);

// One text to plan and judge: what follows `explain (costs off) `, the
// settings sent before it inside the plan's savepoint, and where it lies in
// the statement's text (npos when it was made up), for error positions.
struct PlanRequest {
  std::string_view planned;
  std::string_view settings;  // statements, each ending in "; "
  int settingsResults = 0;    // how many
  std::string_view text;
  size_t plannedAt = std::string::npos;
  // The caller rolls the statement's writes back (JudgePlanned).
  bool writesUndone = false;
  // What it resolves to was judged apart already (an EXECUTE's prepared
  // statement, execute_check.h): only its plan is judged.
  bool treeJudged = false;
  // The types the statement names with a modifier (GuardedStatement).
  const std::vector<std::string>* modifiedTypes = nullptr;
};
base::Result<PlanVerdict> JudgePlan(const base::Context& ctx, pg::Conn& c, const PlanRequest& req,
                                    FunctionCatalog& functions, std::optional<size_t> checkDone = {});

}  // namespace quelt::db
