// PostgreSQL's own grammar and scanner (libpg_query), for every decision about
// what SQL text does: which statements it holds, where each begins and ends,
// and each statement's parse tree. Nothing here talks to a server.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace quelt::db::pg {

// One top-level statement: its byte range in the text (comments and white
// space before it included, the terminating semicolon not) and its tree.
struct ParsedStatement {
  std::size_t offset = 0;
  std::size_t length = 0;
  // The statement node, e.g. {"SelectStmt": {...}}, as PostgreSQL 15's
  // parser writes it in JSON.
  boost::json::value tree;
};

// Parses the whole text with the server's grammar. A syntax error fails the
// whole text ("syntax error at or near ..." at its byte position): nothing in
// a text that does not parse is judged harmless.
base::Result<std::vector<ParsedStatement>> ParseStatements(std::string_view sql);

// The statements' byte ranges as the server's scanner sees them (quoting,
// escapes, string continuation, dollar quotes, comments), without parsing:
// a statement the grammar rejects still gets its range.
struct StatementRange {
  std::size_t offset = 0;
  std::size_t length = 0;
};
base::Result<std::vector<StatementRange>> SplitStatements(std::string_view sql);

// The single key of a node object ({"SelectStmt": {...}} -> "SelectStmt"), or
// "" for anything else.
std::string_view NodeKind(const boost::json::value& node);

}  // namespace quelt::db::pg
