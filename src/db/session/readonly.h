// Running untrusted SQL on a read-only engine so that it stays read-only
// whatever the text says: the text is split into statements, each is checked
// by GuardReadOnly (sqlguard.h) before anything is sent, the run opens
// `begin read only` and fixes the mode with a first trivial statement, each
// statement goes through the extended protocol (one statement per message),
// the transaction must still be open and read-only after each (and the
// client encoding still UTF8, so that the server reads the next statement as
// it was checked), and the run always ends with a rollback. SplitStatements
// (pg/splitsql.h) gives the statement list.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "db/pg/splitsql.h"

namespace quelt::db {

// Called for each result libpq hands back for statement `index` (0-based):
// with singleRow, one PGRES_SINGLE_TUPLE per row and then the final
// PGRES_TUPLES_OK; otherwise the whole result. Errors end the run.
using StatementResultFn = std::function<base::Status(size_t index, const PGresult* r)>;

// Runs the statements read-only on c as described above. A statement that
// GuardReadOnly refuses fails the run before anything is sent. A statement
// that fails, or ends the transaction (commit, rollback, ...), ends the run
// with an error; in the second case the connection is abandoned
// (AbandonConn), so nothing more can run on it. A statement that would commit
// (CommitsTransaction) is treated as having ended it, without being sent:
// a commit could otherwise keep what an earlier statement wrote after
// switching the mode off and on again inside a function. The rollback runs
// at the end in every case where the connection is still usable.
base::Status RunReadOnly(const base::Context& ctx, PGconn* c,
                         const std::vector<std::string>& statements,
                         const StatementResultFn& onResult, bool singleRow = false);

// The check that RunReadOnly makes after `begin read only` (done = 0) and
// after each statement (done = its number): the transaction is read-only
// and the client encoding is UTF8. Being a query, it also takes the
// transaction's first snapshot. Fails with the text a read-only run reports.
base::Status CheckReadOnly(const base::Context& ctx, PGconn* c, size_t done);

// The error of a read-only run whose statement `number` ended, or would have
// ended, the transaction.
base::Error EndedTransactionError(size_t number);

}  // namespace quelt::db
