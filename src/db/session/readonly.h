// Running untrusted SQL on a read-only engine so that it stays read-only
// whatever the text says: every statement of the text is judged on its
// parse tree by GuardReadOnly (sqlguard.h) before anything is sent, the run
// opens `begin read only` and fixes the mode with a first trivial
// statement, each statement goes, cut where the parser ended it, through
// the extended protocol (one statement per message), the transaction must
// still be open and read-only after each (and the client encoding still
// UTF8 and standard_conforming_strings still on, so that the server reads
// the next statement as it was judged), and the run always ends with a
// rollback.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "db/session/guard_functions.h"

namespace quelt::db {

// Called for each result libpq hands back for statement `index` (0-based):
// with singleRow, one PGRES_SINGLE_TUPLE per row and then the final
// PGRES_TUPLES_OK; otherwise the whole result. Errors end the run.
using StatementResultFn = std::function<base::Status(size_t index, const PGresult* r)>;

// How RunReadOnly runs a text.
struct ReadOnlyRun {
  // One PGRES_SINGLE_TUPLE result per row (see StatementResultFn).
  bool singleRow = false;
  // The text must be one statement (EXPLAIN's).
  bool oneStatement = false;
  // When given, receives the statements as they were cut and sent.
  std::vector<std::string>* texts = nullptr;
};

// Runs the text read-only on c as described above. A statement that
// GuardReadOnly refuses fails the run before anything is sent. A statement
// that fails, or ends the transaction (commit, rollback, ...), ends the run
// with an error; in the second case the connection is abandoned
// (AbandonConn), so nothing more can run on it. A statement that would end
// the transaction (COMMIT, ROLLBACK, PREPARE TRANSACTION...) is treated as
// having ended it, without being sent: a commit could otherwise keep what an
// earlier statement wrote after switching the mode off and on again inside
// a function. The rollback runs at the end in every case where the
// connection is still usable. functions keeps the catalogue's answers for
// c; a run without one asks afresh.
base::Status RunReadOnly(const base::Context& ctx, PGconn* c, std::string_view sql,
                         const StatementResultFn& onResult, const ReadOnlyRun& how = {},
                         FunctionCatalog* functions = nullptr);

// The check that RunReadOnly makes after `begin read only` (done = 0) and
// after each statement (done = its number): the transaction is read-only
// the client encoding is UTF8 and standard_conforming_strings is on. Being a query, it also takes the
// transaction's first snapshot. Fails with the text a read-only run reports.
base::Status CheckReadOnly(const base::Context& ctx, PGconn* c, size_t done);
// The same check as a query to send and the verdict on its result, for a
// check sent with the next statement's plan (plan_check.h).
inline constexpr std::string_view kReadOnlyCheckSQL =
    "select pg_catalog.current_setting('transaction_read_only'), "
    "pg_catalog.current_setting('client_encoding'), "
    "pg_catalog.current_setting('standard_conforming_strings')";
base::Status ReadOnlyCheckVerdict(const PGresult* res, size_t done);

// What a read-only connection refuses outright (an import, cancelling or
// terminating a backend, a statistics reset): fails with "read-only: <what>
// is not allowed" when readOnly.
base::Status RefuseWhenReadOnly(bool readOnly, std::string_view what);

// The error of a read-only run whose statement `number` ended, or would have
// ended, the transaction.
base::Error EndedTransactionError(size_t number);

}  // namespace quelt::db
