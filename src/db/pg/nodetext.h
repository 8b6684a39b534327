// PostgreSQL's text form of its node trees: what nodeToString writes (a
// stored expression such as a domain's CHECK) and what the server's debug
// print of a planned statement sends. Read so that what a statement reaches
// is judged on what the server itself resolved, by OID. Nothing here talks
// to a server.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quelt::db::pg {

// What a node tree reaches, by OID (0 never appears).
struct NodeReach {
  // Functions called directly: calls and casts, aggregates, window
  // functions, the functions of operators and hashed IN lists, and the
  // in-range support of window frames; nextval for an identity column's
  // next value (NextValueExpr).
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
  // Relations of the range table whose kind is partitioned table: planning
  // sorts their bounds and prunes with their key's class support.
  std::set<unsigned> partitioned;
  // The types of the values the tree computes (of its columns, constants,
  // parameters and expressions): what a comparison of arrays or rows may
  // compare element by element.
  std::set<unsigned> valueTypes;
  // Whether it holds a greatest or least, which compare by their type's
  // default comparison.
  bool minMax = false;
  // A planned statement's or a query's command type (1 is SELECT); 0 for
  // other trees.
  int commandType = 0;
  bool hasModifyingCTE = false;
  // Whether a query in the tree (the outermost or one inside) is other than
  // a SELECT.
  bool otherCommand = false;

  bool operator==(const NodeReach&) const = default;
};

// The text the server's debug print (format_node_dump) made of a node
// tree, without the line breaks it put in. The print cuts lines of at most
// 78 bytes at the space after a full line or at the line's last space (the
// break takes the space's place), else in the middle of a token; the text's
// own line feeds are always escaped. One text is undone exactly; where a
// full line without a space is followed by more, whether a space stood
// between is left open when it changes how the text reads.
struct NodeDumpText {
  std::string text;
  // Offsets in text before which a space may have stood, ascending.
  std::vector<std::size_t> openSpaces;
};
base::Result<NodeDumpText> UndoNodeDumpBreaks(std::string_view dump);

// Reads a node tree in text form and gathers what it reaches. The select
// list of an EXISTS subquery that the planner drops unread (one without
// aggregates, window functions, set-returning functions in its select
// list, set operations, HAVING, LIMIT, OFFSET, grouping sets and row
// locks) reaches nothing. Every field is read by its form as the server
// writes it (a scalar, an array of
// scalars, a datum, a node, a list, an OID/integer/bitmap list); anything
// else fails (no part of a tree is skipped unread).
base::Result<NodeReach> ReadNodeReach(std::string_view text);

// The debug print of a node tree read: its breaks undone, each open space
// tried both ways; every reading that the reader accepts must reach the
// same, else the print is refused as ambiguous.
// With inList, the print is of a list of one tree (a rewritten query's).
base::Result<NodeReach> ReadNodeDumpReach(std::string_view dump, bool inList = false);

}  // namespace quelt::db::pg
