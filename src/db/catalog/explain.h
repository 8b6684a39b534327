// EXPLAIN ANALYZE plans of a statement that really runs, inside a
// transaction that is always rolled back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/pg/handles.h"

namespace quelt::db {

class Engine;  // session/engine.h

inline constexpr const char* kExplainTextPrefix = "explain (analyze, buffers, format text) ";
inline constexpr const char* kExplainJSONPrefix = "explain (analyze, buffers, format json) ";
// The same, planned and not run.
inline constexpr const char* kPlanTextPrefix = "explain (format text) ";
inline constexpr const char* kPlanJSONPrefix = "explain (format json) ";

// The plan of ExplainJSON: the first value of the first row that has one.
base::Result<std::string> PlanJSON(const std::vector<PgResult>& results);

// The plan of sql on a one-off connection of the engine (ExplainSafely), as
// text or as the server's JSON; read-only when the engine or the connection
// is. A text plan of a statement that was not run begins with a line that
// says so and why.
base::Result<std::string> ExplainAnalyze(Engine& e, const base::Context& ctx, const std::string& sql,
                                         const config::Connection& c);
// notRun, when given, gets why the statement was only planned (nullopt:
// it ran under ANALYZE). readOnly runs it read-only whatever the engine and
// the connection are (a "confirm writes" connection's unconfirmed explain,
// which a write the server refuses makes a question).
base::Result<std::string> ExplainJSON(Engine& e, const base::Context& ctx, const std::string& sql,
                                      const config::Connection& c,
                                      std::optional<std::string>* notRun = nullptr, bool readOnly = false);

}  // namespace quelt::db
