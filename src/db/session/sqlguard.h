// What a read-only run may send, decided on PostgreSQL's own parse tree
// (pg/parse.h): names arrive decoded, comments and every string form are
// gone, and the statements are cut where the server's grammar ends them.
//
// Only statements that change nothing outside the session pass: SELECT,
// VALUES and TABLE (WITH made only of them, without FOR UPDATE/SHARE or
// INTO), EXPLAIN of such a statement (ANALYZE included), COPY ... TO STDOUT
// of a table or such a query, SHOW, SET and RESET (but not
// standard_conforming_strings, nor a transaction made read-write), DECLARE
// (not WITH HOLD, which outlives the transaction), FETCH, MOVE and CLOSE of
// cursors over such queries, PREPARE of such a
// statement, EXECUTE of a statement prepared so (one prepared earlier on
// the connection is looked up and judged by its text), DEALLOCATE, and
// BEGIN, SAVEPOINT, RELEASE and ROLLBACK TO inside the run's transaction.
// COMMIT, END, ROLLBACK and PREPARE TRANSACTION are let through as
// statements that end the transaction: the run stops there without sending
// them. Every function call, and every operator's function, must be
// allowed (guard_functions.h). Anything else, a text the parser rejects,
// and any node of the tree not known here are refused before anything is
// sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "db/session/guard_functions.h"

namespace quelt::db {

// One statement of a judged text, as the parser cut it.
struct GuardedStatement {
  std::string text;
  // COMMIT, END, ROLLBACK, PREPARE TRANSACTION and the like.
  bool endsTransaction = false;
};

// Judges every statement of sql for a read-only run on c, which must be
// idle: the catalogue is asked about the functions the text calls (through
// functions, which keeps the answers) and about statements prepared
// earlier that it executes. Gives the statements to send in order, or the
// first refusal: "read-only: <kind> is not allowed", "read-only: function
// <name> is not allowed" or "read-only: cannot check this statement:
// <reason>". *refused, when given, is set to the refused statement's
// 0-based index (0 when the whole text does not parse).
base::Result<std::vector<GuardedStatement>> GuardReadOnly(const base::Context& ctx, PGconn* c,
                                                          std::string_view sql,
                                                          FunctionCatalog& functions,
                                                          size_t* refused = nullptr);

}  // namespace quelt::db
