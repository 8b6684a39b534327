// What the executor keeps of one session connection between runs: the names
// of its types, what its catalogue says of functions, the keys of the tables
// its runs found editable and the editability statement prepared on it. They
// live with the connection (session/conn.h: Kept), so that a connection that
// replaces it starts with none.
#pragma once

#include "db/pg/types.h"
#include "db/session/conn.h"
#include "db/session/copyrows.h"
#include "db/session/edits.h"
#include "db/exec/readonly/guard_functions.h"

namespace quelt::db {

struct ExecCaches final : ConnKeep {
  TypeNames types;
  FunctionCatalog functions;
  KeyHints keys;
  RelationStatement relation;
};

// The caches of s's current connection, made on first use. Only inside the
// function that Use runs (under the execution lock).
ExecCaches& CachesOf(Session& s);

}  // namespace quelt::db
