// What a read-only run refuses before a statement is sent: the things that
// PostgreSQL allows inside a read-only transaction although they reach
// outside the database or into other sessions. COPY to or from a program or
// a server file (COPY ... TO STDOUT stays allowed), DO blocks and the other
// texts run as SQL from inside a string (their SQL cannot be checked here),
// LOAD, CHECKPOINT, NOTIFY, and calls of the server's administrative and
// file functions (signalling backends, reloading the configuration, log and
// WAL control, replication slots and origins, statistics resets, large
// object export and import, adminpack's file functions, dblink).
//
// The statement is read as PostgreSQL's lexer reads it: names are matched as
// tokens outside strings, quoted bodies and comments, so `'pg_reload_conf'`
// is a string and `"pg_reload_conf"(...)` a call. Since a session may have
// turned standard_conforming_strings off, strings are read both with and
// without backslash escapes, and a name found either way is refused.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quelt::db {

// Fails with "read-only: <what> is not allowed" for a statement (one piece of
// SplitStatements) that a read-only run must not send.
base::Status GuardReadOnly(std::string_view statement);

// True for a statement that would end the transaction with a commit: COMMIT
// (with or without AND CHAIN), END and PREPARE TRANSACTION.
bool CommitsTransaction(std::string_view statement);

}  // namespace quelt::db
