// PostgreSQL's own grammar and scanner (libpg_query), for every decision about
// what SQL text does: which statements it holds, where each begins and ends,
// and each statement's parse tree. Nothing here talks to a server.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace quelt::db::pg {

// A statement nested too deeply to be parsed and walked safely.
inline const base::Sentinel kNestedTooDeeply{"nested too deeply"};
// A statement of more tokens than its caller lets the parser take on.
inline const base::Sentinel kTooLarge{"too large"};

// One top-level statement: its byte range in the text (comments and white
// space before it included, the terminating semicolon not) and its tree.
struct ParsedStatement {
  std::size_t offset = 0;
  std::size_t length = 0;
  // The statement node, e.g. {"SelectStmt": {...}}, as PostgreSQL 15's
  // parser writes it in JSON.
  boost::json::value tree;
};

// Parses the text with the server's grammar one statement at a time, in
// order, handing each to fn as it comes (its offsets are in the whole text),
// so that no more than one statement's tree is held at once. The first
// error ends it: fn's own, or a statement that does not parse ("syntax error
// at or near ..." at its character position in the whole text; the
// statements before it have then been handed to fn already). A statement
// nested beyond what the parser's output and the walks over its tree can
// take on their stack fails with kNestedTooDeeply before it is parsed:
// its depth is bounded from the scanner's tokens first. The parse and fn
// run on a thread of their own with a stack sized for that limit, whatever
// the caller's stack (a 10,000-term chain of operators passes). A text that
// holds a NUL byte fails as a whole. With maxTokens, a statement of more
// tokens (comments aside) fails with kTooLarge ("too large (more than N
// tokens)") before it is parsed (one nested too deeply fails as such first):
// the tree the parser writes takes some hundreds of bytes per token.
base::Status ForEachStatement(std::string_view sql, const std::function<base::Status(ParsedStatement&&)>& fn,
                              std::size_t maxTokens = 0);

// All the statements of a text (ForEachStatement), for callers that keep
// the trees and walk them on their own stack: a tree deeper than such a
// stack surely takes fails with kNestedTooDeeply (a 1,000-term chain of
// operators passes). A syntax error anywhere fails the whole text.
base::Result<std::vector<ParsedStatement>> ParseStatements(std::string_view sql);

// Whether sql is exactly one statement whose tree is `tree` (a statement
// node as ParsedStatement::tree holds it), byte positions aside. The
// parser's output is compared as it is read, so no second tree is built;
// the text is parsed as ForEachStatement parses it (false for a text it
// fails on).
bool ParsesAs(std::string_view sql, const boost::json::value& tree);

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
  Comma = 44,
  Semicolon = 59,
  OpenBracket = 91,
  Backslash = 92,
  CloseBracket = 93,
  Ident = 258,
  UIdent = 259,
  FConst = 260,
  SConst = 261,
  USConst = 262,
  BConst = 263,
  XConst = 264,
  IConst = 266,
  Param = 267,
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
  Except = 405,
  Function = 431,
  Intersect = 471,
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
  Union = 689,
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

// An upper bound of how deeply the tree of the statement made of these
// tokens nests (one statement's tokens, comments included or not): every
// token but a name, a constant, a comma and a closing bracket may open one
// level more inside the comma-separated item it stands in, a bracket's
// contents count from there, and UNION, INTERSECT and EXCEPT add a level
// across the whole bracket they stand in and end the item (a chain of them
// nests one level per operation, whatever its operands hold).
std::size_t NestingBound(const Token* begin, const Token* end);

// The single key of a node object ({"SelectStmt": {...}} -> "SelectStmt"), or
// "" for anything else.
std::string_view NodeKind(const boost::json::value& node);

}  // namespace quelt::db::pg
