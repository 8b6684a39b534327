// The check of a read-only run on its connection, after each statement
// (transaction_check.h: what a read-only connection refuses, as every layer
// sees it).
#pragma once

#include <libpq-fe.h>

#include "db/exec/readonly/transaction_check.h"

namespace quelt::db {

// The check that a read-only run (executor.h) makes at its start (done =
// 0) and after each statement (done = its number): the transaction is
// read-only the client encoding is UTF8 and standard_conforming_strings is
// on. Being a query, it also takes the transaction's first snapshot. Fails
// with the text a read-only run reports. The check at the start begins the
// run's transaction itself: kBeginReadOnlySQL goes first in its message
// (wherever it is sent, plan_check_conn.h included), sparing a round trip.
base::Status CheckReadOnly(const base::Context& ctx, pg::Conn& c, size_t done);
inline constexpr std::string_view kBeginReadOnlySQL = "begin read only; ";
// The same check as a query to send and the verdict on its result, for a
// check sent with the next statement's plan (plan_check_conn.h).
inline constexpr std::string_view kReadOnlyCheckSQL =
    "select pg_catalog.current_setting('transaction_read_only'), "
    "pg_catalog.current_setting('client_encoding'), "
    "pg_catalog.current_setting('standard_conforming_strings')";
base::Status ReadOnlyCheckVerdict(const PGresult* res, size_t done);

}  // namespace quelt::db
