// The backends and pg_stat_statements read on a connection the caller holds
// (activity.h: the same over the engine, as every layer sees them).
#pragma once

#include <libpq-fe.h>

#include "db/catalog/activity.h"

namespace quelt::db {

// The operations on one connection.
base::Result<std::vector<Backend>> ActivityOnConn(const base::Context& ctx, pg::Conn& c);
base::Result<bool> CancelBackendOnConn(const base::Context& ctx, pg::Conn& c, int32_t pid,
                                       bool terminate);
base::Result<StatStatementsResult> StatStatementsOnConn(const base::Context& ctx, pg::Conn& c,
                                                        const std::string& order, int limit);
base::Status ResetStatStatementsOnConn(const base::Context& ctx, pg::Conn& c);

}  // namespace quelt::db
