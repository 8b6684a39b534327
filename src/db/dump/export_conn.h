// Identifier quoting on a connection, for the native export (export.h: the
// exports, as every layer sees them).
#pragma once

#include <libpq-fe.h>

#include "db/dump/export.h"

namespace quelt::db {

// Identifier quoting of the PostgreSQL client (PQescapeIdentifier): each
// part in double quotes, inner double quotes doubled, joined by ".".
// Errors when a part is not valid in the connection's encoding.
base::Result<std::string> Ident(pg::Conn& conn, std::initializer_list<std::string_view> parts);

}  // namespace quelt::db
