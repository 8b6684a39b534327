// The checks of a read-only run (the executor's read-only modes,
// executor.h): the transaction must still be open and read-only after each
// statement (and the client encoding still UTF8 and
// standard_conforming_strings still on, so that the server reads the next
// statement as it was judged), and what a read-only connection refuses
// outright.
#pragma once

#include <cstddef>
#include <string_view>

#include <libpq-fe.h>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"

namespace quelt::db {

// The check that a read-only run (executor.h) makes at its start (done =
// 0) and after each statement (done = its number): the transaction is
// read-only the client encoding is UTF8 and standard_conforming_strings is
// on. Being a query, it also takes the transaction's first snapshot. Fails
// with the text a read-only run reports. The check at the start begins the
// run's transaction itself: kBeginReadOnlySQL goes first in its message
// (wherever it is sent, plan_check.h included), sparing a round trip.
base::Status CheckReadOnly(const base::Context& ctx, pg::Conn& c, size_t done);
inline constexpr std::string_view kBeginReadOnlySQL = "begin read only; ";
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

// Whether an error is a read-only run's refusal ("read-only: ..." or
// "read-only connection: ..."): the client's to mend, not the server's.
bool IsReadOnlyRefusal(const base::Error& e);

// The error of a read-only run whose statement `number` ended, or would have
// ended, the transaction.
base::Error EndedTransactionError(size_t number);

}  // namespace quelt::db
