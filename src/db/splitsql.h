// Splits an SQL text into its statements the way PostgreSQL's lexer sees
// the semicolons: not inside '...' or E'...' strings, "..." identifiers,
// $tag$...$tag$ bodies, -- comments or (nested) /* */ comments.
//
// The read-only paths run each piece on its own through the extended
// protocol, which refuses a text of several commands. A wrong split
// therefore fails (a syntax error, or the refusal) and never lets two
// statements through as one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelt::db {

// The statements of sql in order, each trimmed of surrounding white space
// and without its terminating semicolon. Pieces that hold nothing but white
// space and comments are left out. An unterminated quote or comment runs to
// the end of the text (the server then reports it).
std::vector<std::string> SplitStatements(std::string_view sql);

}  // namespace quelt::db
