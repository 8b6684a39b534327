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

// The kinds of PostgreSQL 15's scanner tokens that decisions are made on
// (the numbering of the library's token list; any other token keeps its
// number). ScanTokens checks once that the library numbers them so.
enum class TokenKind : int {
  OpenParen = 40,
  CloseParen = 41,
  Semicolon = 59,
  Backslash = 92,
  SQLComment = 275,
  CComment = 276,
  Abort = 277,
  Atomic = 300,
  Begin = 307,
  Case = 321,
  Commit = 340,
  Copy = 352,
  Create = 354,
  End = 401,
  Function = 431,
  Or = 548,
  Prepare = 574,
  Procedure = 580,
  Release = 597,
  Replace = 600,
  Reset = 602,
  Rollback = 611,
  Savepoint = 618,
  Set = 632,
  Start = 646,
};

// One token as the server's scanner reads it: its byte range, kind and key
// word category (0 none, 1 unreserved, 2 column name, 3 type or function
// name, 4 reserved). Comments are tokens too (SQLComment, CComment).
struct Token {
  std::size_t start = 0;
  std::size_t end = 0;
  int kind = 0;
  int keyword = 0;
  bool Is(TokenKind k) const { return kind == static_cast<int>(k); }
  bool IsComment() const { return Is(TokenKind::SQLComment) || Is(TokenKind::CComment); }
};

// The tokens of sql (standard_conforming_strings on, as the server starts).
// A text the scanner rejects (an unterminated quote or comment, junk after
// a number, ...) fails with the scanner's message; *errorOffset, when given,
// is then the byte offset the scanner names (the text before it scans).
base::Result<std::vector<Token>> ScanTokens(std::string_view sql, std::size_t* errorOffset = nullptr);

// The single key of a node object ({"SelectStmt": {...}} -> "SelectStmt"), or
// "" for anything else.
std::string_view NodeKind(const boost::json::value& node);

}  // namespace quelt::db::pg
