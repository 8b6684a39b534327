// The schema tree read on a connection the caller holds (schema.h: the tree
// as every layer sees it).
#pragma once

#include <libpq-fe.h>

#include "db/catalog/schema.h"

namespace quelt::db {

// Reads the tree with two catalogue queries on c. Any query failure or
// unexpected NULL fails the whole read; nothing partial is returned.
base::Result<std::vector<SchemaInfo>> SchemaOnConn(const base::Context& ctx, pg::Conn& c);

}  // namespace quelt::db
