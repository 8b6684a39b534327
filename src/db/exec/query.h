// The one-shot buffered query: an SQL text on a connection of its own, every
// statement's result kept in memory up to a row cap per statement (Query, on
// a one-off connection of the engine: query_engine.cpp; QueryOnConn on a
// connection the caller has: query.cpp).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/session/edits.h"
#include "db/pg/records.h"

namespace quelt::db {

class Engine;

// One statement's result.
struct Statement {
  std::vector<Column> columns;  // [] for a statement without columns
  std::vector<Row> rows;        // the kept rows
  std::string command;          // the command tag
  int64_t rowsAffected = 0;     // rows sent (with columns), else the tag's count
  bool truncated = false;       // more rows came than were kept
  std::string schema, table;    // the table the rows can be edited in
  std::vector<std::string> pk;
};

struct Result {
  std::vector<Statement> statements;
  int64_t durationMs = 0;
  // Asked for (QueryOptions::askRole) after a read-only run: the role is a
  // superuser or holds a role that reaches outside the database, so that
  // read-only mode is best-effort for it. Not part of the JSON.
  bool strongRole = false;
  // A read-only run's plans went to the server's log too, first on this
  // connection (kPlanLoggedWarning). Not part of the JSON.
  bool planLogged = false;
};

boost::json::object StatementToJSON(const Statement& s);
boost::json::object ResultToJSON(const Result& r);

// Row cap per statement: 0 or less means 500.
int QueryRowCap(int cap);

// How Query runs its text.
struct QueryOptions {
  // When set, the run is one that a user or an agent asked for: the
  // engine's run observer hears of it under this source.
  std::optional<std::string> source;
  // After a read-only run that succeeded, ask whether the connection's role
  // reaches outside the database (Result::strongRole).
  bool askRole = false;
};

// The engine's one-shot buffered query: the text on a one-off connection,
// read-only when the engine or the connection is (QueryOnConn), every
// statement's result kept up to rowCap rows.
base::Result<Result> Query(Engine& engine, const base::Context& ctx, const std::string& sql, int rowCap,
                           const config::Connection& c, const QueryOptions& o = {});

}  // namespace quelt::db
