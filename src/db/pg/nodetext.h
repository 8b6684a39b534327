// PostgreSQL's text form of its node trees: what nodeToString writes (a
// stored expression such as a domain's CHECK) and what the server's debug
// print of a planned statement sends. Read so that what a statement reaches
// is judged on what the server itself resolved, by OID. Nothing here talks
// to a server.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelt::db::pg {

// What a node tree reaches, by OID (0 never appears).
struct NodeReach {
  // Functions called directly: calls and casts, aggregates, window
  // functions, the functions of operators and hashed IN lists, and the
  // in-range support of window frames.
  std::set<unsigned> functions;
  // Operators, written or implied (CASE, IN, sorting, grouping, joins,
  // row comparisons, ordering by an index).
  std::set<unsigned> operators;
  // Domains a value is coerced to (their constraints are checked).
  std::set<unsigned> domains;
  // Types a value is read or coerced into (constants, parameters,
  // aggregates' states, coercions' and functions' results, the columns of
  // functions in FROM): what reading into them reaches is judged too.
  std::set<unsigned> types;
  // Relations of the range table whose kind is foreign table.
  std::set<unsigned> foreignTables;
  // A planned statement's command type (1 is SELECT); 0 for other trees.
  int commandType = 0;
  bool hasModifyingCTE = false;
};

// The text the server's debug print (format_node_dump) made of a node
// tree, without the line breaks it put in. The print breaks lines of at
// most 78 bytes at a space (which the break replaces) or, without one, in
// the middle of a token; a break that cannot be told apart from a line
// feed of the text itself fails the read.
base::Result<std::string> UndoNodeDumpBreaks(std::string_view dump);

// Reads a node tree in text form and gathers what it reaches. Anything it
// cannot read as the server writes it fails (no part of a tree is skipped
// unread).
base::Result<NodeReach> ReadNodeReach(std::string_view text);

}  // namespace quelt::db::pg
