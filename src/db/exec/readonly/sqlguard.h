// What a read-only run may send, decided on PostgreSQL's own parse tree
// (the text's plan, sql/plan.h): names arrive decoded, comments and every string form are
// gone, and the statements are cut where the server's grammar ends them.
//
// Only statements that change nothing outside the session pass: SELECT,
// VALUES and TABLE (WITH made only of them, without FOR UPDATE/SHARE or
// INTO), EXPLAIN of such a statement (ANALYZE included), COPY ... TO STDOUT
// of a table or such a query, SHOW, SET and RESET (but not
// standard_conforming_strings, nor a transaction made read-write), DECLARE
// (without WITH HOLD), FETCH, MOVE and CLOSE of cursors over such queries,
// PREPARE of such a statement, EXECUTE of a statement prepared so (one
// prepared earlier on the connection is looked up and judged by its text),
// DEALLOCATE, and BEGIN, SAVEPOINT, RELEASE and ROLLBACK TO inside the
// run's transaction. COMMIT, END, ROLLBACK and PREPARE TRANSACTION are let
// through as statements that end the transaction: the run stops there
// without sending them. Anything else, a text the parser rejects, and any
// node of the tree not known here are refused before anything is sent.
//
// What a statement reaches (functions behind operators, casts, aggregates,
// views, domains; foreign tables) is not judged here but on what the server
// planned for it, inside the run's transaction, right before it is sent
// (plan_check.h): each GuardedStatement says what to plan.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"
#include "db/sql/plan.h"

namespace quelt::db {

// One statement of a judged text, as the parser cut it.
struct GuardedStatement {
  std::string text;
  // COMMIT, END, ROLLBACK, PREPARE TRANSACTION and the like.
  bool endsTransaction = false;
  // What the server plans to judge what the statement reaches (PlanText):
  // the statement itself (a query, DECLARE, EXECUTE) when planWhole, else
  // `planned`: the query inside EXPLAIN or COPY, or a query reading the
  // table COPY reads; nothing for statements that reach nothing (SET,
  // SHOW, FETCH, PREPARE, ...).
  bool planWhole = false;
  std::string planned{};
  // Where the text planned lies in `text`; npos when it was made up.
  size_t plannedAt = std::string::npos;
  // An EXECUTE planned: its arguments and its prepared statement are
  // judged apart (plan_check.h).
  std::optional<sql::ExecuteCall> execute;
  // A PREPARE, whose constants are judged (plan_check.h).
  bool constantsOnly = false;
  // Whether it may change the session's settings (SET, RESET, set_config),
  // which only a commit of the run's transaction keeps.
  bool setsSession = false;
  // The types it names with a modifier (sql::ReadOnlyVerdict).
  std::vector<std::string> modifiedTypes{};
  std::string_view PlanText() const { return planWhole ? std::string_view(text) : std::string_view(planned); }
};

// Judges every statement of sql for a read-only run on c, which must be
// idle (statements prepared earlier that the text executes are looked up
// on it). Gives the statements to send in order, or the first refusal:
// "read-only: <kind> is not allowed" or "read-only: cannot check this
// statement: <reason>". *refused, when given, is set to the refused
// statement's 0-based index (0 when the whole text does not parse).
// The rules themselves are applied when the text is planned (sql::PlanText
// gives each statement its verdict); this takes the plan of sql.
base::Result<std::vector<GuardedStatement>> GuardReadOnly(const base::Context& ctx, pg::Conn& c,
                                                          std::string_view sql, const sql::Plan& plan,
                                                          size_t* refused = nullptr);
// Plans sql first.
base::Result<std::vector<GuardedStatement>> GuardReadOnly(const base::Context& ctx, pg::Conn& c,
                                                          std::string_view sql,
                                                          size_t* refused = nullptr);

}  // namespace quelt::db
