// PostgreSQL text cannot hold U+0000, and libpq hands texts to the server as
// C strings: a NUL would silently cut what is sent ("delete ... where id = 1"
// of "delete ... where id = 1\0 or true"). Every text bound for the server is
// checked first, and a text with a NUL is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelt::db {

// The 1-based character (code point) position of the first NUL, or 0.
size_t NulPosition(std::string_view text);

// "SQL text contains a NUL character at position N".
base::Status CheckSQLText(std::string_view sql);

// "<what> contains a NUL character at position N".
base::Status CheckNoNul(std::string_view text, std::string_view what);

// The text with its number and string constants written as 0 and '': the
// key under which guesses about a statement (the table its result comes
// from) are kept, so that a lookup by another key shares them. Only a key
// for guesses that the next result confirms, never for anything trusted: a
// word that holds digits stays as it is, and a dollar-quoted string or a
// comment is not looked into.
std::string ShapeOf(std::string_view sql);
// A hash of ShapeOf(sql), made without building it: equal shapes hash
// alike; two shapes may share a hash, which a guess keyed by it survives.
uint64_t ShapeHash(std::string_view sql);

}  // namespace quelt::db
