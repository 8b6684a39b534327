// What the database server is doing now (its backends on the current
// database) and which statements cost most over time (pg_stat_statements).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"

namespace quelt::db {

// One server process on the current database.
struct Backend {
  int32_t pid = 0;
  std::string user;
  std::string application;
  std::string clientAddr;  // host() of the address, "local" when none
  std::string state;
  std::string waitEvent;  // "type event", trimmed
  std::optional<int64_t> querySeconds;
  std::optional<int64_t> xactSeconds;
  std::string query;
  bool self = false;
};

// One row of pg_stat_statements.
struct StatStatement {
  std::string query;
  int64_t calls = 0;
  double totalMs = 0;
  double meanMs = 0;
  int64_t rows = 0;
  std::optional<double> hitPct;  // null when no shared block was touched
};

struct StatStatementsResult {
  bool available = false;
  std::string note;  // only when the extension is missing
  std::optional<std::vector<StatStatement>> statements;  // null when missing
};

inline constexpr const char* kStatStatementsMissingNote =
    "pg_stat_statements is not enabled. Add it to shared_preload_libraries in postgresql.conf, "
    "restart the server, then run: create extension pg_stat_statements;";

boost::json::object BackendToJSON(const Backend& b);
boost::json::array BackendsToJSON(const std::vector<Backend>& list);
boost::json::object StatStatementToJSON(const StatStatement& s);
boost::json::object StatStatementsResultToJSON(const StatStatementsResult& r);

// The column a sort key orders by: "total", "mean", "calls", "rows"; any
// other key (the empty one too) sorts by total_exec_time.
const char* StatSortColumn(const std::string& key);
// The limit kept when it lies in 1..200, else 50.
int StatLimit(int limit);

class Engine;  // session/engine.h

// The same on a one-off connection of the engine each (Engine::WithConn), so
// that the monitor never waits for a tab's query.
base::Result<std::vector<Backend>> Activity(Engine& e, const base::Context& ctx,
                                            const config::Connection& c);
base::Result<bool> CancelBackend(Engine& e, const base::Context& ctx, int32_t pid, bool terminate,
                                 const config::Connection& c);
base::Result<StatStatementsResult> StatStatements(Engine& e, const base::Context& ctx,
                                                  const std::string& order, int limit,
                                                  const config::Connection& c);
base::Status ResetStatStatements(Engine& e, const base::Context& ctx, const config::Connection& c);

}  // namespace quelt::db
