// The schema tree of a database: every user schema with its tables, views,
// materialized views and foreign tables, each with its planner estimate,
// its size and its columns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"

namespace quelt::db {

class Engine;   // session/engine.h
class Session;  // session/session.h

struct ColumnInfo {
  std::string name;
  std::string type;  // format_type of the type and its modifier
  bool nullable = false;
  std::string defaultExpr;  // "default", omitted when empty
  bool primary = false;
};

struct TableInfo {
  std::string name;
  std::string kind;  // "table", "view", "matview" or "foreign"
  int64_t estRows = 0;
  std::string sizeText;
  std::vector<ColumnInfo> columns;
};

struct SchemaInfo {
  std::string name;
  std::vector<TableInfo> tables;
};

boost::json::object ColumnInfoToJSON(const ColumnInfo& c);
boost::json::object TableInfoToJSON(const TableInfo& t);
boost::json::object SchemaInfoToJSON(const SchemaInfo& s);
// The whole tree; an empty tree is [] (never null).
boost::json::array SchemaTreeToJSON(const std::vector<SchemaInfo>& tree);

// The tree on a one-off connection of the engine (the AI integrations read
// it so).
base::Result<std::vector<SchemaInfo>> SchemaTree(Engine& e, const base::Context& ctx,
                                                 const config::Connection& c);
// The tree on the session's own connection, after any query of that session
// (through its Use).
base::Result<std::vector<SchemaInfo>> SchemaTree(Session& s, const base::Context& ctx);

}  // namespace quelt::db
