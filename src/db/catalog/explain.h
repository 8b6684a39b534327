// EXPLAIN ANALYZE plans of a statement that really runs, inside a
// transaction that is always rolled back.
#pragma once

#include <string>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/pg/handles.h"

namespace quelt::db {

class Engine;  // session/engine.h

inline constexpr const char* kExplainTextPrefix = "explain (analyze, buffers, format text) ";
inline constexpr const char* kExplainJSONPrefix = "explain (analyze, buffers, format json) ";

// Runs statement (a prefix followed by the caller's SQL) inside `begin` ...
// `rollback` and gives its results. The statement goes through the
// extended protocol, which refuses a text of more than one command, so
// nothing after a semicolon can run outside the EXPLAIN (a `; commit; ...`
// would otherwise commit). With readOnly (a read-only engine) the
// transaction is the executor's read-only one (TxMode::ReadOnlyRollback,
// exec/executor.h). The rollback runs even when ctx has ended.
base::Result<std::vector<PgResult>> ExplainInRolledBackTx(const base::Context& ctx, PGconn* c,
                                                          const std::string& statement,
                                                          bool readOnly);

// The plan text of ExplainAnalyze: the first value of every row that has
// one, each followed by a line feed; "no plan returned; EXPLAIN works on a
// single statement" when there is none.
base::Result<std::string> PlanText(const std::vector<PgResult>& results);
// The plan of ExplainJSON: the first value of the first row that has one.
base::Result<std::string> PlanJSON(const std::vector<PgResult>& results);

// The plan of sql on a one-off connection of the engine, as text or as the
// server's JSON; read-only when the engine or the connection is.
base::Result<std::string> ExplainAnalyze(Engine& e, const base::Context& ctx, const std::string& sql,
                                         const config::Connection& c);
base::Result<std::string> ExplainJSON(Engine& e, const base::Context& ctx, const std::string& sql,
                                      const config::Connection& c);

}  // namespace quelt::db
