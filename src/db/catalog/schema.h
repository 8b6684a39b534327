// The schema tree of a database: every user schema with its tables, views,
// materialized views and foreign tables, each with its planner estimate,
// its size and its columns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"

namespace quelt::db {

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

// Reads the tree with two catalogue queries on c. Any query failure or
// unexpected NULL fails the whole read; nothing partial is returned.
base::Result<std::vector<SchemaInfo>> SchemaOnConn(const base::Context& ctx, PGconn* c);

}  // namespace quelt::db
