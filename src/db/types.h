// Names of PostgreSQL's built-in types by OID, without asking the server.
#pragma once

#include <string_view>

#include <libpq-fe.h>

namespace quelt::db {

// The typname of a built-in scalar or array type ("int4", "_int4",
// "timestamptz"); "unknown" for any other OID, user-defined types included.
std::string_view TypeName(Oid oid);

}  // namespace quelt::db
